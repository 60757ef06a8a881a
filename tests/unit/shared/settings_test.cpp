#include "shared/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "shared/unreadable_file.h"
#include "support/other_user.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

using qvx::testing::TempDir;
using qvx::testing::WriteFile;

TEST(SettingsTest, MissingDefaultFileGivesDefaults) {
  TempDir dir;
  // Points the default path into an empty directory, so a settings file of the user running the
  // tests cannot be picked up. A missing file is accepted at this path only; one named explicitly
  // is refused, as the next test shows.
  testing::ScopedEnvironmentVariable config_home("XDG_CONFIG_HOME", dir.path());
  Settings settings;
  std::string error;
  EXPECT_TRUE(LoadSettingsFile(DefaultSettingsPath(), settings, error)) << error;
  EXPECT_EQ(settings.client_port, 9000);
  EXPECT_EQ(settings.processor_primary_port, 54411);
  EXPECT_EQ(settings.default_phone_number.size(), 11u);
  EXPECT_EQ(settings.dial_device_pattern, "/dev/ttyS%d");
}

TEST(SettingsTest, NamedFileThatIsMissingOrCannotBeReadIsRefused) {
  TempDir dir;
  // A file of root's that the server's user may not read, in a folder it may enter.
  chmod(dir.path().c_str(), 0711);
  const std::string of_root = dir.File("root.ini");
  WriteFile(of_root, "[Client]\nPort=9000\n");
  chmod(of_root.c_str(), 0600);
  const std::string user = UserName(testing::kOtherUser);
  const struct {
    std::string path;
    std::string reason;
    bool as_other_user;
  } cases[] = {
      {dir.File("absent.ini"), "No such file or directory", false},
      {dir.path(), "Is a directory", false},
      {of_root,
       "Permission denied; it belongs to root with mode 0600, and the server runs as " + user +
           ": give it to that user (chown " + user + " " + of_root +
           ") or let others read it (chmod o+r " + of_root + ")",
       true},
  };
  for (const auto& c : cases) {
    const auto refusal = [&]() -> std::string {
      Settings settings;
      settings.client_port = 1;
      std::string error;
      const bool loaded = LoadSettingsFile(c.path, settings, error);
      return loaded || settings.client_port != 1 ? "(loaded)" : error;
    };
    const std::optional<std::string> shown =
        c.as_other_user ? testing::RunAsOtherUser(refusal) : refusal();
    if (!shown) continue;  // only root can read a file as another user
    EXPECT_EQ(*shown, "Settings file " + c.path + " cannot be read: " + c.reason);
  }
}

TEST(SettingsTest, EmptySecondEndpointsAreThePrimaryOnes) {
  TempDir dir;
  WriteFile(dir.File("s.ini"),
            "[Processor]\nPrimaryHost=gw.test\nPrimaryPort=1234\nSecondaryHost=\nSecondaryPort=\n"
            "[Deployment]\nPrimaryHost=deploy.test\nSecondaryHost=\n");
  Settings settings;
  std::string error;
  ASSERT_TRUE(LoadSettingsFile(dir.File("s.ini"), settings, error)) << error;
  EXPECT_EQ(settings.processor_secondary_host, "gw.test");
  EXPECT_EQ(settings.processor_secondary_port, 1234);
  EXPECT_EQ(settings.deployment_secondary_host, "deploy.test");
  // Left out, the deployment service's second name stays the built-in one.
  WriteFile(dir.File("s.ini"), "[Deployment]\nPrimaryHost=deploy.test\n");
  // The object still holds "deploy.test" as second host from the first load. Getting the built-in
  // name back shows that a load starts from the defaults and not from the values already in the
  // object.
  ASSERT_TRUE(LoadSettingsFile(dir.File("s.ini"), settings, error)) << error;
  EXPECT_EQ(settings.deployment_secondary_host, DefaultSettings().deployment_secondary_host);
}

TEST(SettingsTest, ValuesAreReadAndSecondaryFollowsPrimary) {
  TempDir dir;
  WriteFile(dir.File("s.ini"),
            "; installation\n[Client]\nPort = 9100\n\n[Processor]\nPrimaryHost=gw.test\n"
            "PrimaryPort=1234\nCaFile=/etc/ca;1.pem\n[Dial]\nDevicePattern=/dev/ttyUSB%d\n"
            "[Reversal]\nMaxInFlight=1000\n");
  Settings settings;
  std::string error;
  // Spaces around '=' are dropped, and a ';' inside a value belongs to it, although one at the
  // start of a line begins a comment. The file names no second processor endpoint, so host and
  // port follow the primary ones.
  ASSERT_TRUE(LoadSettingsFile(dir.File("s.ini"), settings, error)) << error;
  EXPECT_EQ(settings.client_port, 9100);
  EXPECT_EQ(settings.processor_secondary_host, "gw.test");
  EXPECT_EQ(settings.processor_secondary_port, 1234);
  EXPECT_EQ(settings.processor_ca_file, "/etc/ca;1.pem");
  EXPECT_EQ(settings.dial_device_pattern, "/dev/ttyUSB%d");
  EXPECT_EQ(settings.reversal_max_in_flight, 1000);
}

TEST(SettingsTest, MalformedFileIsRefusedWithPathLineAndKey) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"[Client]\nPort=90000\n", ", line 2: key Client.Port must be a port number"},
      {"[Client]\nPort=9000x\n", ", line 2: key Client.Port"},
      {"[Client]\n\nPortless line\n", ", line 3: malformed line"},
      {"Port=9000\n", ", line 1: malformed line"},
      {"[Client\n", ", line 1: malformed section header"},
      {"[Client]\nPrt=1\n", ", line 2: key Client.Prt is not a known setting"},
      {"[Client]\nPort=1\nPort=2\n", ", line 3: key Client.Port is set twice"},
      {"[Dial]\nDevicePattern=/dev/%s%d\n", ", line 2: key Dial.DevicePattern"},
      {"[Dial]\nDevicePattern=/dev/ttyS\n", ", line 2: key Dial.DevicePattern"},
      {"[Parameters]\nDefaultPhoneNumber=1800555\n", ", line 2: key Parameters.DefaultPhoneNumber"},
      {"[Crypto]\nKeyStore=\n", ", line 2: key Crypto.KeyStore must not be empty"},
      {"[Reversal]\nMaxInFlight=0\n", ", line 2: key Reversal.MaxInFlight must be a number from 1"},
      {"[Reversal]\nMaxInFlight=1001\n", ", line 2: key Reversal.MaxInFlight must be a number"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFile(dir.File("bad.ini"), c.text);
    Settings settings;
    settings.client_port = 1;
    std::string error;
    EXPECT_FALSE(LoadSettingsFile(dir.File("bad.ini"), settings, error)) << c.text;
    // Position 0 means the message starts with this text; several cases give only the beginning of
    // the reason.
    EXPECT_EQ(error.find("Settings file " + dir.File("bad.ini") + c.expected), 0u)
        << c.text << " -> " << error;
    EXPECT_EQ(settings.client_port, 1) << "a refused file must leave the settings untouched";
  }
}

TEST(SettingsTest, TheSampleSettingsFileLoadsAndHoldsTheDefaults) {
  // QVX_SOURCE_DIR has to be set for this test, since a std::string cannot be built from a null
  // pointer.
  const std::string sample =
      std::string(std::getenv("QVX_SOURCE_DIR")) + "/packaging/QVXVellmarkIP_Host.ini";
  Settings settings;
  std::string error;
  ASSERT_TRUE(LoadSettingsFile(sample, settings, error)) << error;
  const Settings defaults = DefaultSettings();
  EXPECT_EQ(settings.client_port, defaults.client_port);
  EXPECT_EQ(settings.processor_primary_host, defaults.processor_primary_host);
  EXPECT_EQ(settings.processor_secondary_port, defaults.processor_secondary_port);
  // Its second endpoints are empty: only what an installation sets is tried.
  EXPECT_EQ(settings.processor_secondary_host, settings.processor_primary_host);
  EXPECT_EQ(settings.deployment_secondary_host, settings.deployment_primary_host);
  EXPECT_EQ(settings.dial_device_pattern, defaults.dial_device_pattern);
  EXPECT_EQ(settings.default_phone_number, defaults.default_phone_number);
  EXPECT_EQ(settings.parameter_file, defaults.parameter_file);
  EXPECT_EQ(settings.reversal_max_in_flight, defaults.reversal_max_in_flight);

  // Every key the reader takes stands in its section, set or commented out.
  const std::string text = testing::ReadFile(sample);
  // A key has the form section.name: "Client.Port" is looked for as "Port =" or ";Port =" at the
  // start of a line below "[Client]". The space before '=' is part of the search, so the sample
  // has to be written that way.
  for (const std::string& key : SettingsKeys()) {
    const size_t dot = key.find('.');
    // The leading line end means that a section header on the very first line of the sample would
    // not be found.
    const size_t section = text.find("\n[" + key.substr(0, dot) + "]\n");
    ASSERT_NE(section, std::string::npos) << key;
    // For the last section this is npos, the largest size_t, so a line found anywhere after the
    // header counts as inside.
    const size_t section_end = text.find("\n[", section + 1);
    const std::string name = key.substr(dot + 1) + " =";
    // The earlier of the two spellings wins, and one that is absent gives npos. If both are absent
    // the result is npos, which is not less than any section end, so the check fails even in the
    // last section.
    const size_t line = std::min(text.find("\n" + name, section), text.find("\n;" + name, section));
    EXPECT_LT(line, section_end) << key;
  }
}

}  // namespace
}  // namespace qvx

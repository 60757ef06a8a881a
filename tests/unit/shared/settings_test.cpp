#include "shared/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

using qvx::testing::TempDir;
using qvx::testing::WriteFile;

TEST(SettingsTest, MissingDefaultFileGivesDefaults) {
  TempDir dir;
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
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {{dir.File("absent.ini"), "No such file or directory"},
               {dir.path(), "Is a directory"}};
  for (const auto& c : cases) {
    Settings settings;
    settings.client_port = 1;
    std::string error;
    EXPECT_FALSE(LoadSettingsFile(c.path, settings, error));
    EXPECT_EQ(error, "Settings file " + c.path + " cannot be read: " + c.reason);
    EXPECT_EQ(settings.client_port, 1);
  }
}

TEST(SettingsTest, ValuesAreReadAndSecondaryFollowsPrimary) {
  TempDir dir;
  WriteFile(dir.File("s.ini"),
            "; installation\n[Client]\nPort = 9100\n\n[Processor]\nPrimaryHost=gw.test\n"
            "PrimaryPort=1234\nCaFile=/etc/ca;1.pem\n[Dial]\nDevicePattern=/dev/ttyUSB%d\n");
  Settings settings;
  std::string error;
  ASSERT_TRUE(LoadSettingsFile(dir.File("s.ini"), settings, error)) << error;
  EXPECT_EQ(settings.client_port, 9100);
  EXPECT_EQ(settings.processor_secondary_host, "gw.test");
  EXPECT_EQ(settings.processor_secondary_port, 1234);
  EXPECT_EQ(settings.processor_ca_file, "/etc/ca;1.pem");
  EXPECT_EQ(settings.dial_device_pattern, "/dev/ttyUSB%d");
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
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFile(dir.File("bad.ini"), c.text);
    Settings settings;
    settings.client_port = 1;
    std::string error;
    EXPECT_FALSE(LoadSettingsFile(dir.File("bad.ini"), settings, error)) << c.text;
    EXPECT_EQ(error.find("Settings file " + dir.File("bad.ini") + c.expected), 0u)
        << c.text << " -> " << error;
    EXPECT_EQ(settings.client_port, 1) << "a refused file must leave the settings untouched";
  }
}

TEST(SettingsTest, TheSampleSettingsFileLoadsAndHoldsTheDefaults) {
  const std::string sample =
      std::string(std::getenv("QVX_SOURCE_DIR")) + "/packaging/QVXVellmarkIP_Host.ini";
  Settings settings;
  std::string error;
  ASSERT_TRUE(LoadSettingsFile(sample, settings, error)) << error;
  const Settings defaults = DefaultSettings();
  EXPECT_EQ(settings.client_port, defaults.client_port);
  EXPECT_EQ(settings.processor_primary_host, defaults.processor_primary_host);
  EXPECT_EQ(settings.processor_secondary_port, defaults.processor_secondary_port);
  EXPECT_EQ(settings.deployment_secondary_host, defaults.deployment_secondary_host);
  EXPECT_EQ(settings.dial_device_pattern, defaults.dial_device_pattern);
  EXPECT_EQ(settings.default_phone_number, defaults.default_phone_number);
  EXPECT_EQ(settings.parameter_file, defaults.parameter_file);
}

}  // namespace
}  // namespace qvx

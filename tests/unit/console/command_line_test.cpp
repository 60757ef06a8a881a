/*
 * Feeds argument lists to ParseCommandLine and checks the three outcomes: a refusal with its exact
 * text, a run with the arguments left for Qt, or a request for help or version. Parse() builds an
 * argv from strings and gathers the result. The fixture clears the display and platform variables
 * first, because the parser's choice of the offscreen platform depends on them. No Qt application
 * is started.
 */
#include "console/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/settings.h"
#include "support/scoped_environment.h"

namespace qvx {
namespace {

using Arguments = std::vector<std::string>;

struct Parsed {
  bool ok = false;
  CommandLine command_line;
  std::string error;
};

Parsed Parse(Arguments arguments) {
  // Stands in for argv[0], so the cases list only real arguments while the expected Qt arguments
  // still begin with the program name.
  arguments.insert(arguments.begin(), "qvx-server");
  std::vector<const char*> argv;
  // The pointers lead into the strings of `arguments`, so the vector has to be complete before
  // this loop; a later insert could move the strings and leave the pointers dangling.
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  Parsed parsed;
  parsed.ok = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), parsed.command_line,
                               parsed.error);
  return parsed;
}

class CommandLineTest : public ::testing::Test {
 protected:
  // No display and no platform named, unless a test sets one.
  testing::ScopedEnvironmentVariable display_{"DISPLAY", std::nullopt};
  testing::ScopedEnvironmentVariable wayland_{"WAYLAND_DISPLAY", std::nullopt};
  testing::ScopedEnvironmentVariable platform_{"QT_QPA_PLATFORM", std::nullopt};
};

// An empty value after "--config=" counts as a missing one, and an option must match in full:
// "-platformx" is not taken as "-platform" with something appended.
TEST_F(CommandLineTest, ArgumentsThatNeitherTheProgramNorQtTakeAreRefused) {
  const struct {
    Arguments arguments;
    std::string error;
  } cases[] = {
      {{"-h"}, "unknown argument -h"},
      {{"--config"}, "--config needs the name of the settings file"},
      {{"--config="}, "--config needs the name of the settings file"},
      {{"--config", "a.ini", "extra"}, "unknown argument extra"},
      {{"-platform"}, "-platform needs a value"},
      {{"--style"}, "--style needs a value"},
      {{"-platformx", "offscreen"}, "unknown argument -platformx"},
  };
  for (const auto& c : cases) {
    const Parsed parsed = Parse(c.arguments);
    EXPECT_FALSE(parsed.ok) << c.error;
    EXPECT_EQ(parsed.error, c.error);
  }
}

TEST_F(CommandLineTest, OwnOptionsAreTakenAndQtsArePassedOnInTheirOrder) {
  const struct {
    Arguments arguments;
    CommandLine::Request request;
    std::string config;
    Arguments qt_arguments;
  } cases[] = {
      {{}, CommandLine::Request::kRun, DefaultSettingsPath(), {"qvx-server"}},
      {{"--config", "a.ini", "-platform", "offscreen"},
       CommandLine::Request::kRun,
       "a.ini",
       {"qvx-server", "-platform", "offscreen"}},
      {{"-reverse", "--config=b.ini", "--platform", "minimal", "-style=Fusion"},
       CommandLine::Request::kRun,
       "b.ini",
       {"qvx-server", "-reverse", "--platform", "minimal", "-style=Fusion"}},
      // The value of --config is never an option of its own.
      {{"--config", "--help", "-platform", "xcb"},
       CommandLine::Request::kRun,
       "--help",
       {"qvx-server", "-platform", "xcb"}},
      {{"--config", "a.ini", "--help"}, CommandLine::Request::kHelp, "a.ini", {}},
      {{"--version", "-platform", "xcb"},
       CommandLine::Request::kVersion,
       DefaultSettingsPath(),
       {}},
  };
  // Overrides the fixture's cleared DISPLAY. Without it the first case would get "-platform
  // offscreen" appended and its offscreen_by_default flag set.
  testing::ScopedEnvironmentVariable display("DISPLAY", ":0");
  for (const auto& c : cases) {
    const Parsed parsed = Parse(c.arguments);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.command_line.request, c.request) << c.config;
    EXPECT_EQ(parsed.command_line.config, c.config);
    // Help and version requests leave their Qt arguments unspecified; the empty lists in those
    // cases are only fillers.
    if (c.request == CommandLine::Request::kRun) {
      EXPECT_EQ(parsed.command_line.qt_arguments, c.qt_arguments) << c.config;
    }
    EXPECT_FALSE(parsed.command_line.offscreen_by_default) << c.config;
  }
}

TEST_F(CommandLineTest, WithoutADisplayOrANamedPlatformTheProgramRunsOffscreen) {
  const struct {
    const char* variable;  // set to a value, or nullptr
    Arguments arguments;
    bool offscreen;
  } cases[] = {
      {nullptr, {}, true},
      {nullptr, {"-platform", "minimal"}, false},
      {"DISPLAY", {}, false},
      {"WAYLAND_DISPLAY", {}, false},
      {"QT_QPA_PLATFORM", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable != nullptr ? c.variable : "nothing set");
    // Lives for one pass of the loop, so the variable is put back before the next case; left
    // empty, the fixture's cleared environment applies.
    std::optional<testing::ScopedEnvironmentVariable> set;
    if (c.variable != nullptr) set.emplace(c.variable, "wayland-0");
    const Parsed parsed = Parse(c.arguments);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.command_line.offscreen_by_default, c.offscreen);
    Arguments expected = {"qvx-server"};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    // The default is passed on as an ordinary option at the end: no arguments give "qvx-server
    // -platform offscreen", whereas "-platform minimal" comes through unchanged.
    if (c.offscreen) expected.insert(expected.end(), {"-platform", "offscreen"});
    EXPECT_EQ(parsed.command_line.qt_arguments, expected);
  }
}

}  // namespace
}  // namespace qvx

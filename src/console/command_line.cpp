/*
 * Sorts the arguments into this program's own and Qt's, and builds the texts that answer --help,
 * --version and a wrong command line. ParseCommandLine makes one pass, with small helpers matching
 * names against the Qt option tables, and decides on the offscreen platform once the pass is over.
 * HelpText starts with UsageText and adds the key list from SettingsHelp.
 */
#include "console/command_line.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "console/qvx_app.h"
#include "shared/settings.h"
#include "shared/version.h"

namespace qvx {
namespace {

// Qt's options for every application (qt6options(7)) that are followed by a value.
constexpr const char* kQtOptionsWithValue[] = {
    "platform",        "platformpluginpath", "platformtheme", "plugin",
    "qwindowgeometry", "qwindowicon",        "qwindowtitle",  "session",
    "display",         "geometry",           "style",         "stylesheet"};
// Qt's options without a value, and those that carry theirs after '='.
constexpr const char* kQtFlags[] = {"reverse", "widgetcount"};
// Matched as prefixes, so "-style=fusion" passes as one argument, while "-style fusion" matches
// the table of options with a value and takes two.
constexpr const char* kQtOptionsWithEquals[] = {"style=", "stylesheet=", "qmljsdebugger="};

// The option's name without its one or two leading dashes, or nullptr for no option.
const char* QtOptionName(const char* argument) {
  // A lone "-" or "--" gives an empty name, which matches no table and ends as an unknown
  // argument.
  if (argument[0] != '-') return nullptr;
  return argument[1] == '-' ? argument + 2 : argument + 1;
}

// The array's length is deduced from the reference, so a table can grow without a count to
// maintain. The comparison is exact and case-sensitive.
template <size_t N>
bool IsOneOf(const char* name, const char* const (&names)[N]) {
  for (const char* candidate : names) {
    if (std::strcmp(name, candidate) == 0) return true;
  }
  return false;
}

template <size_t N>
bool StartsWithOneOf(const char* name, const char* const (&prefixes)[N]) {
  for (const char* prefix : prefixes) {
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

// A variable that is set but empty counts as not set.
bool IsSet(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && value[0] != '\0';
}

}  // namespace

bool ParseCommandLine(int argc, const char* const* argv, CommandLine& command_line,
                      std::string& error) {
  // Filled locally and moved out only at the end, so a failed parse leaves the caller's object as
  // it was.
  CommandLine parsed;
  parsed.config = DefaultSettingsPath();
  // QApplication expects the program's name as its first argument; the fallback covers an empty
  // argv.
  parsed.qt_arguments.push_back(argc > 0 ? argv[0] : kProgramName);
  bool platform_named = IsSet("QT_QPA_PLATFORM");
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    const char* name = QtOptionName(argument);
    // The scan goes on after --help or --version: a wrong argument further on still fails, and the
    // last of the two requests wins.
    if (std::strcmp(argument, "--help") == 0) {
      parsed.request = CommandLine::Request::kHelp;
    } else if (std::strcmp(argument, "--version") == 0) {
      parsed.request = CommandLine::Request::kVersion;
    } else if (std::strcmp(argument, "--config") == 0) {
      if (i + 1 >= argc) {
        error = "--config needs the name of the settings file";
        return false;
      }
      // The next argument is taken whatever it looks like: "--config --help" names a settings file
      // called "--help".
      parsed.config = argv[++i];
    } else if (std::strncmp(argument, "--config=", 9) == 0) {
      parsed.config = argument + 9;
    } else if (name != nullptr && IsOneOf(name, kQtOptionsWithValue)) {
      if (i + 1 >= argc) {
        error = std::string(argument) + " needs a value";
        return false;
      }
      // Compared without its dashes, so both -platform and --platform keep the offscreen default
      // away.
      platform_named = platform_named || std::strcmp(name, "platform") == 0;
      parsed.qt_arguments.push_back(argument);
      parsed.qt_arguments.push_back(argv[++i]);
    } else if (name != nullptr &&
               (IsOneOf(name, kQtFlags) || StartsWithOneOf(name, kQtOptionsWithEquals))) {
      parsed.qt_arguments.push_back(argument);
    } else {
      error = std::string("unknown argument ") + argument;
      return false;
    }
  }
  // Catches "--config=" with nothing after it as well as an empty argument following --config.
  if (parsed.config.empty()) {
    error = "--config needs the name of the settings file";
    return false;
  }
  // Has to wait until the loop is done, because -platform may stand anywhere on the line.
  if (!platform_named && !IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY")) {
    parsed.offscreen_by_default = true;
    parsed.qt_arguments.push_back("-platform");
    parsed.qt_arguments.push_back("offscreen");
  }
  command_line = std::move(parsed);
  return true;
}

std::string UsageText() {
  const std::string program = kProgramName;
  return "usage: " + program + " [--config FILE] [Qt options such as -platform offscreen]\n" +
         "       " + program + " --help | --version\n";
}

std::string HelpText() {
  const Settings defaults = DefaultSettings();
  std::string text = UsageText();
  text +=
      "\nThe payment transaction server between the point-of-sale terminals and the card\n"
      "processor. The working directory receives the log folder QUINTOR_LOGS and the\n"
      "trace-number file SynchroStan.dat; only one server may use it. Without DISPLAY and\n"
      "WAYLAND_DISPLAY it runs as with -platform offscreen; without a screen a start that fails\n"
      "ends it with exit code " +
      std::to_string(CQVXApp::kStartFailedExitCode) +
      ", and a wrong command line with exit code 2.\n"
      "\nSettings file: " +
      DefaultSettingsPath() +
      "\n(when it is missing every key keeps its default). packaging/QVXVellmarkIP_Host.ini of\n"
      "the source is a sample with every key and its meaning. Its keys (Section.Key = default):\n";
  for (const SettingHelp& key : SettingsHelp()) {
    const std::string value = key.default_value.empty() ? "(empty)" : key.default_value;
    text += "  " + key.key + " = " + value + "\n      " + key.meaning + "\n";
  }
  return text;
}

std::string VersionText() { return std::string(kProgramName) + " " + kVersionText + "\n"; }

}  // namespace qvx

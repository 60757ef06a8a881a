// The command line of qvx-server, read before Qt starts so that a wrong one is answered without a
// display: --config FILE (or --config=FILE), --help, --version, and the options that Qt takes for
// every application (-platform NAME and the others of qt6options(7), with one dash or two), which
// are handed on to QApplication. With no platform named (-platform or QT_QPA_PLATFORM) and
// neither DISPLAY nor WAYLAND_DISPLAY set there is no screen to open, and the program runs as with
// -platform offscreen. Reads the environment; otherwise no state. Any thread.
#pragma once

#include <string>
#include <vector>

namespace qvx {

inline constexpr const char* kProgramName = "qvx-server";

struct CommandLine {
  enum class Request { kRun, kHelp, kVersion };

  Request request = Request::kRun;
  // The settings file: the one --config names, else the default one.
  std::string config;
  // The program's name and Qt's options in their order, for QApplication; "-platform offscreen"
  // is added when `offscreen_by_default` holds.
  std::vector<std::string> qt_arguments;
  bool offscreen_by_default = false;
};

// False, with `error` naming the argument, for an argument that neither this program nor Qt
// takes, or an option without its value.
bool ParseCommandLine(int argc, const char* const* argv, CommandLine& command_line,
                      std::string& error);

// The usage lines, the answers to --help and --version.
std::string UsageText();
std::string HelpText();
std::string VersionText();

}  // namespace qvx

// qvx-server [--config FILE] [Qt options]: the payment transaction server, as a desktop program or,
// without a screen (-platform offscreen, the default without a display), as a service. The command
// line is read before Qt starts, so --help, --version and a wrong command line need no display.
#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "console/command_line.h"
#include "console/console_text.h"
#include "console/main_frame.h"
#include "console/message_box.h"
#include "console/qt_hooks.h"
#include "console/qvx_app.h"
#include "console/termination_signals.h"
#include "platform/clock.h"
#include "platform/open_file_limit.h"
#include "shared/logger.h"
#include "shared/message_box.h"
#include "shared/settings.h"

namespace {

constexpr int kUsageError = 2;

// One line on standard error with what the server runs on.
void PrintStartLine(const qvx::CommandLine& command_line, const qvx::Settings& settings) {
  const std::string& config = command_line.config;
  std::error_code error;
  const std::string folder = std::filesystem::current_path(error).string();
  const std::string log =
      folder + "/" + qvx::LogFilePath(qvx::platform::LocalTime(qvx::platform::Now()), false);
  const std::string file = std::filesystem::absolute(config, error).string();
  const bool found = std::filesystem::exists(config, error);
  std::fprintf(stderr,
               "%s: settings file %s%s, working directory %s, log file %s, client port %d%s\n",
               qvx::kAppTitle, file.c_str(), found ? "" : " (missing: built-in defaults)",
               folder.c_str(), log.c_str(), settings.client_port,
               command_line.offscreen_by_default
                   ? ", no screen (neither DISPLAY nor WAYLAND_DISPLAY): -platform offscreen"
                   : "");
}

}  // namespace

int main(int argc, char** argv) {
  qvx::CommandLine command_line;
  std::string usage_error;
  if (!qvx::ParseCommandLine(argc, argv, command_line, usage_error)) {
    std::fprintf(stderr, "%s: %s\n%s", qvx::kProgramName, usage_error.c_str(),
                 qvx::UsageText().c_str());
    return kUsageError;
  }
  if (command_line.request != qvx::CommandLine::Request::kRun) {
    const bool help = command_line.request == qvx::CommandLine::Request::kHelp;
    std::fputs((help ? qvx::HelpText() : qvx::VersionText()).c_str(), stdout);
    return 0;
  }

  qvx::platform::RaiseOpenFileLimit();
  // QApplication keeps the count and the vector for its lifetime and takes its options out.
  std::vector<char*> qt_argv;
  for (std::string& argument : command_line.qt_arguments) qt_argv.push_back(argument.data());
  qt_argv.push_back(nullptr);
  int qt_argc = static_cast<int>(qt_argv.size()) - 1;
  QApplication application(qt_argc, qt_argv.data());
  QApplication::setApplicationName(qvx::kAppTitle);
  QApplication::setQuitOnLastWindowClosed(false);

  qvx::InstallQtMessageBoxes();
  qvx::Settings settings;
  std::string error;
  if (!qvx::LoadSettingsFile(command_line.config, settings, error)) {
    qvx::ShowMessageBox(error);
    return 1;
  }
  qvx::InstallSettings(settings);
  PrintStartLine(command_line, settings);
  qvx::InstallMessagePump();

  qvx::CQVXApp app;
  const bool run = app.InitInstance();
  if (run) {
    // A termination signal closes the program as File | Exit does, stop sequence first.
    qvx::InstallTerminationSignals(&application, [&app] {
      if (app.MainFrame() != nullptr) app.MainFrame()->ExitWhenIdle();
    });
  }
  const int loop_result = run ? application.exec() : 1;
  const int exit_code = app.ExitInstance();
  return run ? (loop_result != 0 ? loop_result : exit_code) : 1;
}

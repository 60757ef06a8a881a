// qvx-server [--config FILE] [Qt options]: the payment transaction server, as a desktop program or,
// without a screen (-platform offscreen), as a service. --help and --version are answered before
// Qt starts, so they need no display; Qt's own options are taken by QApplication first.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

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
#include "shared/version.h"

namespace {

constexpr int kUsageError = 2;

void PrintUsage(std::FILE* out, const char* program) {
  std::fprintf(out,
               "usage: %s [--config FILE] [Qt options such as -platform offscreen]\n"
               "       %s --help | --version\n",
               program, program);
}

void PrintHelp(const char* program) {
  PrintUsage(stdout, program);
  const qvx::Settings defaults = qvx::DefaultSettings();
  std::printf(
      "\nThe payment transaction server between the point-of-sale terminals and the card\n"
      "processor. The working directory receives the log folder QUINTOR_LOGS and the\n"
      "trace-number file SynchroStan.dat; only one server may use it. Without a screen, run it\n"
      "with -platform offscreen: a start that fails then ends it with exit code %d.\n"
      "\nDefault paths:\n"
      "  settings file   %s (when it is missing: the built-in defaults)\n"
      "  parameter file  %s\n"
      "  key store       %s\n"
      "  key material    %s (owner only)\n"
      "\nSettings keys (Section.Key):\n",
      qvx::CQVXApp::kStartFailedExitCode, qvx::DefaultSettingsPath().c_str(),
      defaults.parameter_file.c_str(), defaults.key_store.c_str(),
      defaults.key_material_file.c_str());
  for (const std::string& key : qvx::SettingsKeys()) std::printf("  %s\n", key.c_str());
}

// --help or --version anywhere but as the value of --config; they are answered before Qt starts.
const char* InformationRequest(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0) {
      ++i;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "--version") == 0) {
      return argv[i];
    }
  }
  return nullptr;
}

// The settings file named on the command line, else the default one. False for any other
// argument.
bool ParseArguments(int argc, char** argv, std::string& config) {
  config = qvx::DefaultSettingsPath();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      config = argv[++i];
    } else if (std::strncmp(argv[i], "--config=", 9) == 0) {
      config = argv[i] + 9;
    } else {
      return false;
    }
  }
  return true;
}

// One line on standard error with what the server runs on.
void PrintStartLine(const std::string& config, const qvx::Settings& settings) {
  std::error_code error;
  const std::string folder = std::filesystem::current_path(error).string();
  const std::string log =
      folder + "/" + qvx::LogFilePath(qvx::platform::LocalTime(qvx::platform::Now()), false);
  const std::string file = std::filesystem::absolute(config, error).string();
  const bool found = std::filesystem::exists(config, error);
  std::fprintf(stderr,
               "%s: settings file %s%s, working directory %s, log file %s, client port %d\n",
               qvx::kAppTitle, file.c_str(), found ? "" : " (missing: built-in defaults)",
               folder.c_str(), log.c_str(), settings.client_port);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* request = InformationRequest(argc, argv)) {
    if (std::strcmp(request, "--version") == 0) {
      std::printf("%s\n", qvx::kVersionText);
    } else {
      PrintHelp(argv[0]);
    }
    return 0;
  }

  qvx::platform::RaiseOpenFileLimit();
  QApplication application(argc, argv);
  QApplication::setApplicationName(qvx::kAppTitle);
  QApplication::setQuitOnLastWindowClosed(false);

  std::string config;
  if (!ParseArguments(argc, argv, config)) {
    PrintUsage(stderr, argv[0]);
    return kUsageError;
  }

  qvx::InstallQtMessageBoxes();
  qvx::Settings settings;
  std::string error;
  if (!qvx::LoadSettingsFile(config, settings, error)) {
    qvx::ShowMessageBox(error);
    return 1;
  }
  qvx::InstallSettings(settings);
  PrintStartLine(config, settings);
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

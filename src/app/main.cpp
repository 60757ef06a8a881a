// qvx-server [--config FILE]: the payment transaction server as a desktop program. Qt's own
// options (-platform offscreen, ...) are taken by QApplication first.
#include <QAction>
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/console_text.h"
#include "console/main_frame.h"
#include "console/message_box.h"
#include "console/qt_hooks.h"
#include "console/qvx_app.h"
#include "console/termination_signals.h"
#include "shared/message_box.h"
#include "shared/settings.h"

namespace {

constexpr int kUsageError = 2;
// How often a termination signal that came during a sequence or a dialog looks again.
constexpr int kExitRetryMs = 100;

// File | Exit as soon as the operator could choose it: not while a start or stop sequence keeps
// the main window disabled, nor while a modal box is up, so that the stop sequence never runs
// inside another sequence.
void ExitWhenIdle(qvx::CMainFrame* frame) {
  if (!frame->isEnabled() || QApplication::activeModalWidget() != nullptr) {
    QTimer::singleShot(kExitRetryMs, frame, [frame] { ExitWhenIdle(frame); });
    return;
  }
  frame->ExitAction()->trigger();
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

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(qvx::kAppTitle);
  QApplication::setQuitOnLastWindowClosed(false);

  std::string config;
  if (!ParseArguments(argc, argv, config)) {
    std::fprintf(stderr, "usage: %s [--config FILE] [Qt options such as -platform offscreen]\n",
                 argv[0]);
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
  qvx::InstallMessagePump();

  qvx::CQVXApp app;
  const bool run = app.InitInstance();
  if (run) {
    // A termination signal closes the program as File | Exit does, stop sequence first; further
    // signals while it waits for its turn add nothing.
    qvx::InstallTerminationSignals(&application, [&app, exit_requested = false]() mutable {
      if (exit_requested || app.MainFrame() == nullptr) return;
      exit_requested = true;
      ExitWhenIdle(app.MainFrame());
    });
  }
  const int loop_result = run ? application.exec() : 1;
  const int exit_code = app.ExitInstance();
  return run ? (loop_result != 0 ? loop_result : exit_code) : 1;
}

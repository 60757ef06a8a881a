// CQVXApp: the application's start-up and shut-down. InitInstance takes the single-instance lock,
// makes the log folder, loads the merchant parameters, starts the crypto service and the TLS
// provider and opens the main window; ExitInstance undoes this in reverse. A start refused by the
// lock logs that it was refused and no shut-down line, since the log may be that of the running
// server. The interfaces are started by the traffic view once the event loop runs. Without a
// screen nobody could mend a start that failed, so the program then ends as File | Exit does and
// ExitInstance gives kStartFailedExitCode, which tells a service manager to start it again.
// User-interface thread only; needs a QApplication.
#pragma once

#include <memory>

#include "console/instance_lock.h"

namespace qvx {

class CMainFrame;

class CQVXApp {
 public:
  // Name of the single-instance lock.
  static constexpr const char* kInstanceLockName = "QvxVellmarkTCPIP";
  static constexpr int kStartFailedExitCode = 1;
  static constexpr const char* kStartFailedText =
      "The interfaces are not running and without a screen nothing can set them up: the server "
      "exits.";

  CQVXApp();
  ~CQVXApp();
  CQVXApp(const CQVXApp&) = delete;
  CQVXApp& operator=(const CQVXApp&) = delete;

  // True when the event loop is to run; false, after the failure's message box, when the process
  // is to end. ExitInstance runs in both cases.
  bool InitInstance();
  // The process exit code: 0, or kStartFailedExitCode after a failed start without a screen.
  int ExitInstance();
  // Help | About.
  void OnAppAbout();

  // The main window, or nullptr before InitInstance opened it and after ExitInstance.
  CMainFrame* MainFrame() const { return main_frame_.get(); }

 private:
  // A start sequence of the view ended without the interfaces running.
  void OnStartFailed();

  InstanceLock instance_lock_;
  std::unique_ptr<CMainFrame> main_frame_;
  int exit_code_ = 0;
};

}  // namespace qvx

// CQVXApp: the application's start-up and shut-down. InitInstance takes the single-instance lock,
// makes the log folder, loads the merchant parameters, starts the crypto service and the TLS
// provider and opens the main window; ExitInstance undoes this in reverse. The interfaces are
// started by the traffic view once the event loop runs. User-interface thread only; needs a
// QApplication.
#pragma once

#include <memory>

#include "console/instance_lock.h"

namespace qvx {

class CMainFrame;

class CQVXApp {
 public:
  // Name of the single-instance lock.
  static constexpr const char* kInstanceLockName = "QvxVellmarkTCPIP";
  static constexpr const char* kLogFolder = "QUINTOR_LOGS";

  CQVXApp();
  ~CQVXApp();
  CQVXApp(const CQVXApp&) = delete;
  CQVXApp& operator=(const CQVXApp&) = delete;

  // True when the event loop is to run; false, after the failure's message box, when the process
  // is to end. ExitInstance runs in both cases.
  bool InitInstance();
  // The process exit code.
  int ExitInstance();
  // Help | About.
  void OnAppAbout();

  // The main window, or nullptr before InitInstance opened it and after ExitInstance.
  CMainFrame* MainFrame() const { return main_frame_.get(); }

 private:
  InstanceLock instance_lock_;
  std::unique_ptr<CMainFrame> main_frame_;
};

}  // namespace qvx

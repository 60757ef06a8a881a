#include "console/qvx_app.h"

#include <unistd.h>

#include <string>

#include "console/about_dlg.h"
#include "console/console_text.h"
#include "console/main_frame.h"
#include "console/message_box.h"
#include "console/qvx_view.h"
#include "link/sspi_provider.h"
#include "shared/crypto_service.h"
#include "shared/logger.h"
#include "shared/message_box.h"
#include "shared/settings.h"
#include "shared/settings_store.h"

namespace qvx {

CQVXApp::CQVXApp() : instance_lock_(kInstanceLockName) {}

CQVXApp::~CQVXApp() = default;

bool CQVXApp::InitInstance() {
  if (!instance_lock_.Acquire()) {
    ShowMessageBox("Only one instance of QVX Vellmark TCPIP may be run at a time!\r\n" +
                   instance_lock_.GetLastErrorText());
    // The log may be that of the server that holds the lock: one line says what happened, and
    // the shut-down line stays out of it.
    GetLogger().Log("A second start (process %d) was refused: %s", static_cast<int>(getpid()),
                    instance_lock_.GetLastErrorText().c_str());
    return false;
  }
  if (!MakeLogFolder()) ShowMessageBox("Unable to create Log Directory - logging disabled!");
  // A storage that others could change is not run on. One that cannot be read leaves the default
  // set live, which the configuration check refuses with the file's reason and fix.
  if (!GetSettingsStore().LoadParameters() &&
      GetSettingsStore().GetLastErrorCode() == kParamStorageNotTrusted) {
    ShowMessageBoxAndLog(GetSettingsStore().GetLastErrorText());
    return false;
  }
  if (!GetCryptoService().Start()) {
    GetCryptoService().Stop();
    // The problem of a key file and its fix follow the fixed text (never a key's values).
    const std::string file_error = GetCryptoService().GetFileError();
    ShowMessageBox(
        "Could Not Start Crypto API \r\nEnsure that 128 bit encryption is installed.- FATAL "
        "Error!!" +
        (file_error.empty() ? "" : "\r\n" + file_error));
    return false;
  }
  if (!GetSspiProvider().Start()) {
    GetSspiProvider().Unload();
    const std::string file_error = GetSspiProvider().GetFileError();
    ShowMessageBox(
        "Could Not Start SSPI \r\nEnsure that 128 bit encryption is installed.- FATAL Error!!" +
        (file_error.empty() ? "" : "\r\n" + file_error));
    return false;
  }
  main_frame_ = std::make_unique<CMainFrame>();
  QObject::connect(main_frame_.get(), &CMainFrame::AboutRequested, [this] { OnAppAbout(); });
  QObject::connect(main_frame_->GetActiveView(), &CQVXView::StartFailed,
                   [this] { OnStartFailed(); });
  main_frame_->GetActiveView()->OnInitialUpdate();
  main_frame_->show();
  GetLogger().Log("Server Startup %s", kEditionText);
  return true;
}

int CQVXApp::ExitInstance() {
  main_frame_.reset();
  GetSspiProvider().Unload();
  GetCryptoService().Stop();
  const bool started = instance_lock_.IsHeld();
  instance_lock_.Release();
  if (started) GetLogger().Log("Server Shutdown . . .");
  return exit_code_;
}

void CQVXApp::OnStartFailed() {
  // With a screen the operator can correct the parameters and start again. A code already set
  // means the exit is under way.
  if (!Headless() || exit_code_ != 0) return;
  exit_code_ = kStartFailedExitCode;
  ShowMessageBoxAndLog(kStartFailedText);
  // The signal is emitted from inside the start sequence, so the exit is requested here and
  // carried out later.
  main_frame_->ExitWhenIdle();
}

void CQVXApp::OnAppAbout() {
  CAboutDlg about(main_frame_.get());
  about.exec();
}

}  // namespace qvx

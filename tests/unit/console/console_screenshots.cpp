// console_screenshots --config FILE --out DIR [--traffic N]: the console of qvx-server, started as
// the executable starts it, on the display it is given (scripts/screenshots runs it under Xvfb).
// Once the interfaces run and N traffic lines have come in, it writes PNG pictures of the main
// window, the setup dialog, the setup dialog with its wait dialog during a press of Load New
// Parameters (the settings must name a deployment service that answers after a pause), the setup
// dialog with the downloaded set, the lane setup dialog and the About box, then exits through File
// | Exit. Message boxes go to standard error.
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/about_dlg.h"
#include "console/lane_setup_dlg.h"
#include "console/main_frame.h"
#include "console/qt_hooks.h"
#include "console/qvx_app.h"
#include "console/qvx_view.h"
#include "console/setup_merchant_parameters_dlg.h"
#include "console/wait_dialog.h"
#include "shared/message_box.h"
#include "shared/settings.h"

namespace {

constexpr qint64 kWaitLimitMs = 60000;

// Runs the event loop until `done` holds or the limit has passed.
template <typename Condition>
bool ProcessUntil(Condition done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > kWaitLimitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(20);
  }
  return true;
}

// Shows `widget`, lets it paint and writes its picture.
bool Save(QWidget& widget, const std::string& path) {
  widget.show();
  widget.raise();
  QElapsedTimer shown;
  shown.start();
  ProcessUntil([&] { return shown.elapsed() > 300; });
  const bool saved = widget.grab().save(QString::fromStdString(path), "PNG");
  std::printf("%s %s\n", saved ? "wrote" : "could not write", path.c_str());
  return saved;
}

// Writes a picture of the part of the screen that `window` and the wait dialogs that are up
// cover, as they stand on it.
bool SaveWithWaitDialogs(QWidget& window, const std::string& path) {
  QRect area = window.frameGeometry();
  int waits = 0;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (qobject_cast<qvx::CWaitDialog*>(widget) != nullptr && widget->isVisible()) {
      area |= widget->frameGeometry();
      ++waits;
    }
  }
  const bool saved =
      waits > 0 && QGuiApplication::primaryScreen()
                       ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                       .save(QString::fromStdString(path), "PNG");
  std::printf("%s %s\n", saved ? "wrote" : "could not write", path.c_str());
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  std::string config;
  std::string out;
  int traffic = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--config") == 0) config = argv[i + 1];
    if (std::strcmp(argv[i], "--out") == 0) out = argv[i + 1];
    if (std::strcmp(argv[i], "--traffic") == 0) traffic = std::atoi(argv[i + 1]);
  }
  if (config.empty() || out.empty()) {
    std::fprintf(stderr, "usage: %s --config FILE --out DIR [--traffic N]\n", argv[0]);
    return 2;
  }
  qvx::SetMessageBoxFunction(nullptr);
  qvx::Settings settings;
  std::string error;
  if (!qvx::LoadSettingsFile(config, settings, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  qvx::InstallSettings(settings);
  qvx::InstallMessagePump();

  qvx::CQVXApp app;
  if (!app.InitInstance()) {
    app.ExitInstance();
    return 1;
  }
  qvx::CMainFrame& frame = *app.MainFrame();
  qvx::CQVXView& view = *frame.GetActiveView();
  bool ok = ProcessUntil([&] { return view.IsStatusTimerActive(); }) &&
            ProcessUntil([&] { return view.topLevelItemCount() >= traffic; });
  if (!ok) std::fprintf(stderr, "the interfaces did not start or the traffic did not come\n");
  ok = Save(frame, out + "/main_window.png") && ok;
  {
    qvx::CSetupMerchantParametersDlg setup(&frame);
    ok = Save(setup, out + "/setup_dialog.png") && ok;
    // The download waits with the message pump running, so the timer fires while the wait
    // dialog is up.
    bool during = false;
    QTimer::singleShot(
        1000, [&] { during = SaveWithWaitDialogs(setup, out + "/setup_dialog_download.png"); });
    setup.findChild<QPushButton*>("1038")->click();
    ok = during && Save(setup, out + "/setup_dialog_downloaded.png") && ok;
  }
  {
    qvx::CLaneSetupDlg lanes(&frame);
    ok = Save(lanes, out + "/lane_setup_dialog.png") && ok;
  }
  {
    qvx::CAboutDlg about(&frame);
    ok = Save(about, out + "/about_box.png") && ok;
  }
  frame.ExitAction()->trigger();
  app.ExitInstance();
  return ok ? 0 : 1;
}

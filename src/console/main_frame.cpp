/*
 * Builds the main window once and then steers how it is closed, minimised and restored. File |
 * Exit, whether picked by the operator or triggered by ExitOnceIdle, goes through QWidget::close
 * into closeEvent, which stops the interfaces through the view, hides the tray entry and ends the
 * event loop. The tray entry is made on first use and after that only shown or hidden; changeEvent
 * checks that it is visible before it hides the window.
 */
#include "console/main_frame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <optional>

#include "console/app_icon.h"
#include "console/console_text.h"
#include "console/qt_hooks.h"
#include "console/qvx_view.h"
#include "shared/merchant_parameters.h"

namespace qvx {
namespace {

// How often a pending exit looks again whether the window is idle.
constexpr int kExitRetryMs = 100;

// Looked up at each minimise and double-click instead of being kept.
bool TrayWhenMinimized() { return LiveParameter(kParamTrayWhenMinimized) == "Y"; }

std::optional<bool> assumed_system_tray;

bool SystemTrayAvailable() {
  return assumed_system_tray.value_or(QSystemTrayIcon::isSystemTrayAvailable());
}

}  // namespace

CMainFrame::CMainFrame(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(kDocumentTitle);
  setWindowIcon(AppIcon());
  // CustomizeWindowHint drops the default title bar buttons, so only the ones listed here appear
  // and the close button, not being listed, is off.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint);
  resize(640, 420);

  view_ = new CQVXView(this);
  setCentralWidget(view_);

  exit_ = new QAction("E&xit", this);
  exit_->setStatusTip("Quit the application; prompts to save documents");
  connect(exit_, &QAction::triggered, this, &QWidget::close);
  setup_ = new QAction(style()->standardIcon(QStyle::SP_FileDialogDetailedView),
                       "&Merchant Parameters", this);
  setup_->setStatusTip("Setup Merchant Parameters");
  setup_->setToolTip("Setup");
  connect(setup_, &QAction::triggered, view_, &CQVXView::OnSetupMerchantParameters);
  about_ = new QAction(style()->standardIcon(QStyle::SP_DialogHelpButton), "&About", this);
  about_->setStatusTip("Display program information, version number and copyright");
  about_->setToolTip("About");
  connect(about_, &QAction::triggered, this, &CMainFrame::AboutRequested);

  menuBar()->addMenu("&File")->addAction(exit_);
  menuBar()->addMenu("Setup")->addAction(setup_);
  menuBar()->addMenu("&Help")->addAction(about_);

  auto* toolbar = new QToolBar(this);
  toolbar->setObjectName("toolbar");
  toolbar->setIconSize(QSize(16, 16));
  toolbar->addAction(setup_);
  toolbar->addSeparator();
  toolbar->addAction(about_);
  addToolBar(Qt::TopToolBarArea, toolbar);

  statusBar()->addWidget(new QLabel("Ready", this), 1);
  for (const char* indicator : {"CAP", "NUM", "SCRL"}) {
    auto* pane = new QLabel(indicator, this);
    pane->setEnabled(false);
    statusBar()->addPermanentWidget(pane);
  }

  // The result can be ignored: without a tray HasTrayIcon stays false, and changeEvent then leaves
  // a minimised window on the taskbar.
  NotifyTrayIcon(TrayAction::kAdd);
}

CMainFrame::~CMainFrame() = default;

void CMainFrame::AssumeSystemTrayForTesting(bool available) { assumed_system_tray = available; }

bool CMainFrame::NotifyTrayIcon(TrayAction action) {
  // Deleting only hides the entry. The object stays, so a later kAdd shows it again without
  // connecting OnTrayNotify a second time.
  if (action == TrayAction::kDelete) {
    if (tray_ == nullptr) return false;
    tray_->hide();
    return true;
  }
  if (!SystemTrayAvailable()) return false;
  if (tray_ == nullptr) {
    tray_ = new QSystemTrayIcon(AppIcon(), this);
    tray_->setToolTip(kVersionText);
    connect(tray_, &QSystemTrayIcon::activated, this, &CMainFrame::OnTrayNotify);
  }
  tray_->show();
  return true;
}

bool CMainFrame::OnTrayNotify(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::DoubleClick || !TrayWhenMinimized()) return false;
  showNormal();
  raise();
  activateWindow();
  setFocus();
  return true;
}

void CMainFrame::ExitWhenIdle() {
  if (exit_requested_) return;
  exit_requested_ = true;
  // Even the first look waits for the event loop, so a caller inside a start sequence can unwind
  // before the window closes.
  QTimer::singleShot(0, this, &CMainFrame::ExitOnceIdle);
}

void CMainFrame::ExitOnceIdle() {
  if (!isEnabled() || QApplication::activeModalWidget() != nullptr) {
    QTimer::singleShot(kExitRetryMs, this, &CMainFrame::ExitOnceIdle);
    return;
  }
  exit_->trigger();
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  // Spontaneous events come from the window system; the close() behind File | Exit sends one that
  // is not.
  if (event->spontaneous()) {
    event->ignore();
    return;
  }
  if (view_ != nullptr) {
    // Called directly, not posted: the stop sequence has to finish before quit() ends the loop
    // that would deliver a posted message.
    view_->WindowProc(WM_STOP_INTERFACES, 0, 0);
    NotifyTrayIcon(TrayAction::kDelete);
  }
  event->accept();
  QCoreApplication::quit();
}

void CMainFrame::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange && isMinimized() && TrayWhenMinimized() &&
      HasTrayIcon()) {
    // Put off until the event loop runs again, so that the window is not hidden in the middle of
    // its own state change.
    QTimer::singleShot(0, this, &QWidget::hide);
    return;
  }
  QMainWindow::changeEvent(event);
}

}  // namespace qvx

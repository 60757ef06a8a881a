// CMainFrame: the server's main window around the traffic view, with its menu, toolbar, status
// bar and tray entry. Its own close command is disabled: File | Exit closes it, after the view's
// stop sequence. It hides to the tray when minimised while GO TO SYSTEM TRAY WHEN MINIMIZED is
// "Y" and the desktop shows its tray entry (a hidden window without one could not come back).
// User-interface thread only.
#pragma once

#include <QMainWindow>
#include <QSystemTrayIcon>

class QAction;

namespace qvx {

class CQVXView;

class CMainFrame : public QMainWindow {
  Q_OBJECT

 public:
  explicit CMainFrame(QWidget* parent = nullptr);
  ~CMainFrame() override;

  CQVXView* GetActiveView() const { return view_; }
  QAction* ExitAction() const { return exit_; }
  QAction* SetupAction() const { return setup_; }
  QAction* AboutAction() const { return about_; }

  enum class TrayAction { kAdd, kDelete };
  // Adds or deletes the tray entry; false when the desktop offers no tray.
  bool NotifyTrayIcon(TrayAction action);
  // A double-click on the tray entry while parameter 9 is "Y" restores the window, in front and
  // focused, and gives true; anything else does nothing and gives false.
  bool OnTrayNotify(QSystemTrayIcon::ActivationReason reason);
  bool HasTrayIcon() const { return tray_ != nullptr && tray_->isVisible(); }
  // File | Exit from the event loop as soon as the operator could choose it: not while a start or
  // stop sequence keeps the window disabled, nor while a modal box is up, so that the stop
  // sequence never runs inside another sequence. Calls after the first add nothing.
  void ExitWhenIdle();

  // Makes the frames created from now on take the desktop as offering a tray (or not, as it says).
  static void AssumeSystemTrayForTesting(bool available);

 signals:
  // Help | About and the toolbar's About button.
  void AboutRequested();

 protected:
  // A close the program asked for (File | Exit) stops the interfaces first; a close request of
  // the window system is refused, like the disabled close button.
  void closeEvent(QCloseEvent* event) override;
  // Minimised while parameter 9 is "Y" and the tray entry is shown: hides to the tray.
  void changeEvent(QEvent* event) override;

 private:
  // The step of ExitWhenIdle that waits for the window to be idle.
  void ExitOnceIdle();

  CQVXView* view_;
  QAction* exit_;
  QAction* setup_;
  QAction* about_;
  QSystemTrayIcon* tray_ = nullptr;
  bool exit_requested_ = false;
};

}  // namespace qvx

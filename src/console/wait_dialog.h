// CWaitDialog: the modeless "Please Wait . . ." box shown while a long operation runs on the
// user-interface thread. While it is up its owner is disabled; only the dialog that disabled the
// owner enables it again, exactly once. Enter and Esc never close it. WaitCursor shows the wait
// cursor meanwhile. User-interface thread only.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <functional>
#include <string>

class QLabel;

namespace qvx {

class CWaitDialog : public QDialog {
  Q_OBJECT

 public:
  explicit CWaitDialog(QWidget* parent = nullptr);
  // Destroys the window when it is still up.
  ~CWaitDialog() override;

  // Shows the box and disables its owner: the top-level window of `parent`, or without one the
  // application's main window. True when the box is up.
  bool Create(QWidget* parent = nullptr);
  // The step text (control 1005).
  void SetText(const std::string& text);
  // Enables the owner again when this dialog disabled it, and takes the box down.
  bool DestroyWindow();

  void accept() override {}
  void reject() override {}

  // Every dialog's SetText also hands its text to `observer` (nullptr: nobody), for tests to see
  // the step texts of sequences that paint nothing.
  static void SetTextObserverForTesting(std::function<void(const std::string&)> observer);

 private:
  void ReenableOwner();

  QPointer<QWidget> owner_;
  bool disabled_owner_ = false;
  bool created_ = false;
  QLabel* step_text_;
};

// Keeps the application's wait cursor for the lifetime of the object.
class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace qvx

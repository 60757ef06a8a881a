/*
 * Shows a frameless box and keeps its owner window disabled from Create until DestroyWindow, which
 * the destructor calls if the caller has not. SetText repaints at once, because the busy
 * user-interface thread may not return to its event loop for a while.
 */
#include "console/wait_dialog.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>
#include <utility>

#include "console/console_text.h"
#include "console/main_window.h"

namespace qvx {
namespace {

std::function<void(const std::string&)> text_observer;

}  // namespace

CWaitDialog::CWaitDialog(QWidget* parent)
    : QDialog(nullptr, Qt::Dialog | Qt::FramelessWindowHint), owner_(parent) {
  setObjectName("107");
  auto* frame = new QFrame(this);
  frame->setFrameStyle(QFrame::Box | QFrame::Plain);
  step_text_ = new QLabel(frame);
  step_text_->setObjectName("1005");
  step_text_->setMinimumWidth(360);
  auto* please_wait = new QLabel("Please Wait . . .", frame);
  auto* inner = new QVBoxLayout(frame);
  inner->setContentsMargins(16, 12, 16, 12);
  inner->addWidget(step_text_);
  inner->addWidget(please_wait);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(frame);
}

CWaitDialog::~CWaitDialog() {
  if (created_) DestroyWindow();
}

bool CWaitDialog::Create(QWidget* parent) {
  owner_ = parent != nullptr ? parent->window() : AppMainWindow();
  // An owner that is already disabled is left alone: when two boxes share one owner, only the
  // first one disabled it, so closing the second does not enable it too early.
  if (owner_ != nullptr && owner_->isEnabled()) {
    owner_->setEnabled(false);
    disabled_owner_ = true;
  }
  adjustSize();
  // Needs the final size from adjustSize. An owner centred at (500, 400) and a box whose own
  // centre is (190, 40) give a top left corner of (310, 360).
  if (owner_ != nullptr) move(owner_->geometry().center() - rect().center());
  show();
  created_ = true;
  return true;
}

void CWaitDialog::SetTextObserverForTesting(std::function<void(const std::string&)> observer) {
  text_observer = std::move(observer);
}

void CWaitDialog::SetText(const std::string& text) {
  step_text_->setText(ToQString(text));
  if (isVisible()) step_text_->repaint();
  if (text_observer) text_observer(text);
}

void CWaitDialog::ReenableOwner() {
  // owner_ turns null by itself if the window is destroyed first. Clearing the flag makes a second
  // call do nothing.
  if (disabled_owner_ && owner_ != nullptr) owner_->setEnabled(true);
  disabled_owner_ = false;
}

bool CWaitDialog::DestroyWindow() {
  ReenableOwner();
  hide();
  created_ = false;
  return true;
}

}  // namespace qvx

/*
 * The two strings are the dialog's input and result, and the edits only a working copy. Showing
 * the dialog loads the strings into the edits; OK copies them back, checks the lengths and closes
 * only when both fit.
 */
#include "console/lane_edit_dlg.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "console/console_text.h"
#include "shared/message_box.h"

namespace qvx {

CLaneEditDlg::CLaneEditDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("146");
  setWindowTitle("Lane Edit Dialog");
  lane_id_edit_ = new QLineEdit(this);
  lane_id_edit_->setObjectName("1034");
  // The identifier is shown but cannot be changed, so the caller gets back the lane it passed in.
  lane_id_edit_->setEnabled(false);
  lane_id_edit_->setAlignment(Qt::AlignRight);
  // A validator governs typing only; text put in by setText passes unchecked, which is why
  // accept() tests the length itself.
  lane_id_edit_->setValidator(
      new QRegularExpressionValidator(QRegularExpression("[0-9]*"), lane_id_edit_));
  description_edit_ = new QLineEdit(this);
  description_edit_->setObjectName("1035");
  description_edit_->setMinimumWidth(320);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setObjectName("1");
  buttons->button(QDialogButtonBox::Cancel)->setObjectName("2");
  connect(buttons, &QDialogButtonBox::accepted, this, &CLaneEditDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* form = new QFormLayout;
  form->addRow("KOLV Lane ID", lane_id_edit_);
  form->addRow("Description", description_edit_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
}

void CLaneEditDlg::showEvent(QShowEvent* event) {
  DoDataExchange(false);
  QDialog::showEvent(event);
}

void CLaneEditDlg::DoDataExchange(bool save) {
  if (save) {
    lane_id_ = ToStdString(lane_id_edit_->text());
    description_ = ToStdString(description_edit_->text());
  } else {
    lane_id_edit_->setText(ToQString(lane_id_));
    description_edit_->setText(ToQString(description_));
  }
}

// The strings are overwritten before the checks, so after a refused OK they already hold the
// refused text; callers should read them only when exec() returned Accepted. Lengths are counted
// on the QString, not on the UTF-8 bytes: an "é" counts as one. A description of 50 passes, one of
// 51 keeps the dialog open.
void CLaneEditDlg::accept() {
  DoDataExchange(true);
  const qsizetype id_length = ToQString(lane_id_).size();
  if (ToQString(description_).size() > kMaxDescription) {
    ShowMessageBox("Description is too long (50 chars max).");
  } else if (id_length < 1 || id_length > 8) {
    ShowMessageBox("KOLV Lane IDs must be 1-8 digits.");
  } else {
    QDialog::accept();
  }
}

}  // namespace qvx

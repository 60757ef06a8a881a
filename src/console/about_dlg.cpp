/*
 * Builds the whole box in the constructor: a white window with one column holding the icon, two
 * blue labels and an OK button. The partner name is read from the live parameters at that moment,
 * so a box already built does not follow a later change; a new one does.
 */
#include "console/about_dlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/app_icon.h"
#include "console/console_text.h"
#include "shared/merchant_parameters.h"

namespace qvx {
namespace {

// The colour is set in a copy of the label's own palette, which keeps its other colour roles. The
// parent owns the label, so callers never delete it.
QLabel* BlueText(const QString& text, const char* id, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(id);
  label->setAlignment(Qt::AlignCenter);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
  label->setPalette(palette);
  return label;
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("100");
  setWindowTitle("About");
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);
  setAutoFillBackground(true);

  auto* picture = new QLabel(this);
  picture->setPixmap(AppIcon().pixmap(64, 64));
  picture->setAlignment(Qt::AlignCenter);
  auto* partner = BlueText(ToQString(LiveParameter(kParamPartnerName)), "1015", this);
  auto* edition = BlueText(kVersionText, "1021", this);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  ok->setObjectName("1");
  ok->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(picture);
  layout->addWidget(partner);
  layout->addWidget(edition);
  layout->addWidget(buttons, 0, Qt::AlignCenter);
  setMinimumWidth(320);
}

}  // namespace qvx

// CAboutDlg: the modal About box, blue texts on white: the edition and version text and the
// PARTNER NAME of the live parameter set. User-interface thread only.
#pragma once

#include <QDialog>

namespace qvx {

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace qvx

// CLaneSetupDlg: the modal Lane Setup dialog listing the lane identifiers of LANE IDS with their
// local descriptions, and the lanes file "LanesInfo.dat" in the working directory that keeps the
// descriptions: one line per lane, the identifier, FS, the description and CR LF. User-interface
// thread only (the lanes file is read and written on that thread alone).
#pragma once

#include <QDialog>
#include <map>
#include <string>

class QTableWidget;

namespace qvx {

// Lane identifier to description.
using LaneDescriptions = std::map<std::string, std::string>;

class CLaneSetupDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* kLanesFile = "LanesInfo.dat";

  explicit CLaneSetupDlg(QWidget* parent = nullptr);

  // Fills the list when the dialog first opens.
  void showEvent(QShowEvent* event) override;

  // Rebuilds the list from LANE IDS and the lanes file; a missing or malformed LANE IDS is shown
  // and leaves the list as it was.
  void RefreshList();
  // Handler of the Edit button: runs the Lane Edit dialog on the selected row and stores its
  // new description, keeping every other line of the lanes file.
  void OnEdit();

  // Fills `lanes` from the lanes file (a missing file gives none). False after a read error,
  // with what was read by then.
  static bool ReadLanesFile(LaneDescriptions& lanes);
  // Replaces the lanes file with `lanes` (in map order) through a temporary file and a rename, so
  // a failed write leaves the previous file. False when the file could not be written.
  static bool WriteLanesFile(const LaneDescriptions& lanes);
  // Leaves an empty lanes file.
  static bool ClearLanesFile();

 private:
  QTableWidget* list_;
  bool initialized_ = false;
};

}  // namespace qvx

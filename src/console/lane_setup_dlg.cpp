/*
 * Joins the lane identifiers of the live parameter set with the descriptions kept in a local lanes
 * file and shows one row for each. Editing a row runs CLaneEditDlg, rewrites the file and rebuilds
 * the list from it. An edit is therefore stored when the inner dialog is accepted; OK and Cancel
 * here merely close the window, and Cancel undoes nothing.
 */
#include "console/lane_setup_dlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cerrno>
#include <fstream>

#include "console/console_text.h"
#include "console/lane_edit_dlg.h"
#include "shared/atomic_file.h"
#include "shared/control_chars.h"
#include "shared/logger.h"
#include "shared/merchant_parameters.h"
#include "shared/message_box.h"
#include "shared/text_helpers.h"

namespace qvx {
namespace {

// Stands between identifier and description on each line of the lanes file; reader and writer must
// agree on it.
constexpr char kFieldSeparator = kFs;
constexpr size_t kMaxLaneIdLength = 8;

// The item has no owner until setItem hands it to the table, which deletes it when its row goes.
QTableWidgetItem* Cell(const std::string& text, Qt::Alignment alignment, int position) {
  auto* item = new QTableWidgetItem(ToQString(text));
  item->setTextAlignment(alignment | Qt::AlignVCenter);
  item->setData(Qt::UserRole, position);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  return item;
}

}  // namespace

CLaneSetupDlg::CLaneSetupDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("144");
  setWindowTitle("Lane Setup");

  list_ = new QTableWidget(0, 2, this);
  list_->setObjectName("1027");
  list_->setHorizontalHeaderLabels({"KOLV Lane ID", "Description"});
  list_->horizontalHeaderItem(0)->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  list_->horizontalHeaderItem(1)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  list_->setColumnWidth(0, 150);
  list_->setColumnWidth(1, 200);
  list_->verticalHeader()->hide();
  list_->setShowGrid(true);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setMinimumSize(370, 180);

  auto* add = new QPushButton("Add", this);
  add->setObjectName("1028");
  add->setEnabled(false);
  auto* remove = new QPushButton("Delete", this);
  remove->setObjectName("1029");
  remove->setEnabled(false);
  auto* edit = new QPushButton("Edit", this);
  edit->setObjectName("1030");
  connect(edit, &QPushButton::clicked, this, &CLaneSetupDlg::OnEdit);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setObjectName("1");
  buttons->button(QDialogButtonBox::Cancel)->setObjectName("2");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* side = new QVBoxLayout;
  side->addWidget(add);
  side->addWidget(remove);
  side->addWidget(edit);
  side->addStretch();
  auto* top = new QHBoxLayout;
  top->addWidget(list_);
  top->addLayout(side);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(new QLabel("Add and Delete Functionality Now Handled Via KOLV Website.", this));
  layout->addWidget(buttons);
}

void CLaneSetupDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Show events can come more than once; only the first fills the list, later refreshes come from
  // OnEdit.
  if (initialized_) return;
  initialized_ = true;
  RefreshList();
}

// All identifiers are checked before the table is touched, so on an empty or malformed parameter
// the rows already shown stay.
void CLaneSetupDlg::RefreshList() {
  NumberTextMap ids;
  SplitToMap('$', LiveParameter(kParamLaneIds), ids);
  if (ids.empty()) {
    ShowMessageBox("No LaneId(s) stored.");
    return;
  }
  for (const auto& [number, id] : ids) {
    if (id.empty() || id.size() > kMaxLaneIdLength) {
      ShowMessageBox("Lane Id(s) are not formatted correctly -  they should be 1-8 in length.");
      return;
    }
  }
  // Painting is held back while rows are removed and added. Any return added before updates are
  // enabled again would leave the table frozen.
  list_->setUpdatesEnabled(false);
  list_->setRowCount(0);
  LaneDescriptions lanes;
  ReadLanesFile(lanes);
  int row = 0;
  for (const auto& [number, id] : ids) {
    auto found = lanes.find(id);
    list_->insertRow(row);
    list_->setItem(row, 0, Cell(id, Qt::AlignRight, row));
    // A lane the file does not know gets an empty description. The reverse case, a description
    // whose lane is not in the parameter, is not shown.
    list_->setItem(row, 1, Cell(found != lanes.end() ? found->second : "", Qt::AlignLeft, row));
    ++row;
  }
  list_->setUpdatesEnabled(true);
}

void CLaneSetupDlg::OnEdit() {
  const QModelIndexList selected = list_->selectionModel()->selectedRows();
  if (selected.isEmpty()) {
    ShowMessageBox("Select the item you wish to Edit.");
    return;
  }
  // Single selection of whole rows means the first selected row is the only one.
  const int row = selected.first().row();
  CLaneEditDlg edit(this);
  edit.SetLaneId(ToStdString(list_->item(row, 0)->text()));
  edit.SetDescription(ToStdString(list_->item(row, 1)->text()));
  if (edit.exec() != QDialog::Accepted) return;
  // The file is read again rather than rebuilt from the table, so descriptions of lanes that are
  // not listed survive the rewrite.
  LaneDescriptions lanes;
  ReadLanesFile(lanes);
  lanes[edit.GetLaneId()] = edit.GetDescription();
  WriteLanesFile(lanes);
  RefreshList();
}

// A file that cannot be opened counts as having no descriptions and is no error. Lines without a
// separator are skipped, and for a repeated identifier the last line wins.
bool CLaneSetupDlg::ReadLanesFile(LaneDescriptions& lanes) {
  lanes.clear();
  std::ifstream in(kLanesFile, std::ios::binary);
  if (!in.is_open()) return true;
  std::string line;
  while (std::getline(in, line)) {
    // The file is opened in binary, so the carriage return is still there. It has to go before the
    // test for an empty line, which ends the reading.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    size_t separator = line.find(kFieldSeparator);
    if (separator == std::string::npos) continue;
    // Splits at the first separator only: with an identifier "12" it sits at index 2 and the
    // description starts at 3; further separators stay in the description.
    lanes[line.substr(0, separator)] = SafeMidFrom(line, static_cast<int>(separator) + 1);
  }
  if (in.bad()) {
    GetLogger().Log("Exception Reading Lanes File %d", errno);
    return false;
  }
  return true;
}

// Replaces the whole content, so callers pass the full set, not just the changed lane. Each line
// ends in "\r\n", which ReadLanesFile strips again.
bool CLaneSetupDlg::WriteLanesFile(const LaneDescriptions& lanes) {
  std::string content;
  for (const auto& [id, description] : lanes) {
    content += id + kFieldSeparator + description + "\r\n";
  }
  AtomicFileWriter writer(kLanesFile, 0644);
  if (!writer.Create()) return false;
  if (writer.Commit(content)) return true;
  GetLogger().Log("Exception Writing Lanes File %d", writer.error());
  return false;
}

// Writes an empty file instead of deleting it; ReadLanesFile then yields no descriptions.
bool CLaneSetupDlg::ClearLanesFile() { return WriteLanesFile({}); }

}  // namespace qvx

// CLaneEditDlg: the modal Lane Edit dialog, where the operator changes the local description of
// one lane. The caller sets the lane identifier and description before running it and reads the
// description after an OK. User-interface thread only.
#pragma once

#include <QDialog>
#include <string>

class QLineEdit;

namespace qvx {

class CLaneEditDlg : public QDialog {
  Q_OBJECT

 public:
  // Longest description the dialog accepts, in characters.
  static constexpr int kMaxDescription = 50;

  explicit CLaneEditDlg(QWidget* parent = nullptr);

  void SetLaneId(const std::string& lane_id) { lane_id_ = lane_id; }
  void SetDescription(const std::string& description) { description_ = description; }
  const std::string& GetLaneId() const { return lane_id_; }
  const std::string& GetDescription() const { return description_; }

  // Shows the two texts in the edits before the dialog opens.
  void showEvent(QShowEvent* event) override;
  // OK: closes only with a description of at most 50 characters and an identifier of 1 to 8.
  void accept() override;

 private:
  // Transfers between the texts and the edits: into the texts when `save`, else into the edits.
  void DoDataExchange(bool save);

  std::string lane_id_;
  std::string description_;
  QLineEdit* lane_id_edit_;
  QLineEdit* description_edit_;
};

}  // namespace qvx

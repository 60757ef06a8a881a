// CSetupMerchantParametersDlg: the modal Setup Merchant Parameters dialog. It shows the live
// parameter set read-only (every control named by its control id), opens the Lane Setup dialog and
// downloads a new parameter set from the deployment service (Load New Parameters). Nothing it
// shows is ever stored by the dialog; an OK, or any load attempt, asks the view to restart the
// interfaces. User-interface thread only; the download runs on a worker thread meanwhile.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QScrollBar;

namespace qvx {

class CSetupMerchantParametersDlg : public QDialog {
  Q_OBJECT

 public:
  // What the controls show, in the order they are transferred.
  struct DisplayValues {
    std::string password;             // 1003, only when the password is in use
    bool use_password = false;        // 1002
    int merchant_category = -1;       // 1004
    int transport = -1;               // 1030 to 1032
    std::string com_port;             // 1016
    std::string dial_prefix;          // 1017
    std::string phone_number;         // 1013
    std::string connect_timeout;      // 1022
    std::string merchant_id;          // 1009
    std::string terminal_id;          // 1001
    bool do_not_connect = false;      // 1028
    bool verify_certificate = false;  // 1041
    bool tray = false;                // 1033
    std::string max_lanes;            // 1039
    int terminal_type = -1;           // 1008 and 1010
  };

  static constexpr int kMaxPassword = 12;

  explicit CSetupMerchantParametersDlg(QWidget* parent = nullptr);

  // Copies a copy of the live set into the display values; always true.
  bool ShowParameters();
  // Transfers the display values into the controls, or back when `save`. False when a control
  // holds what its value may not (a password over 12 characters).
  bool DoDataExchange(bool save);

  const DisplayValues& Values() const { return values_; }
  // Set by a press of Load New Parameters; the view then restarts the interfaces however the
  // dialog was closed.
  bool ParametersReloaded() const { return parameters_reloaded_ != 0; }

  // OK: takes the control contents back and closes with OK; nothing is stored.
  void accept() override;
  void OnLaneSetup();
  // Load New Parameters: marks the reload, then downloads behind the wait dialog with the host
  // interface's shutdown event clear, and restores that event.
  void OnLoadNewParameters();
  // The download attempts and their message boxes; after a success the controls show the new
  // set and the lanes file is emptied.
  void LoadNewParameters();

 private:
  DisplayValues values_;
  uint8_t parameters_reloaded_ = 0;

  QLineEdit* password_;
  QCheckBox* use_password_;
  QComboBox* merchant_category_;
  QButtonGroup* transport_;
  QLineEdit* com_port_;
  QScrollBar* com_port_updown_;
  QLineEdit* dial_prefix_;
  QLineEdit* phone_number_;
  QLineEdit* connect_timeout_;
  QScrollBar* connect_timeout_updown_;
  QLineEdit* merchant_id_;
  QLineEdit* terminal_id_;
  QCheckBox* do_not_connect_;
  QCheckBox* verify_certificate_;
  QCheckBox* tray_;
  QLineEdit* max_lanes_;
  QButtonGroup* terminal_type_;
};

}  // namespace qvx

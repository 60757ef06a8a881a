/*
 * Fills a mostly disabled form in two hops: ShowParameters copies the live parameter set into
 * values_, and DoDataExchange copies values_ into the controls, or back on OK. The constructor
 * builds the controls first and then runs both hops in that order; a successful download runs them
 * again so that the screen follows the new set. OnLoadNewParameters only prepares the host
 * shutdown event around LoadNewParameters, which runs the attempts on a worker thread and asks
 * after each failure whether to go on. Widgets belong to their Qt parents, so the raw pointers are
 * never deleted here.
 */
#include "console/setup_merchant_parameters_dlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QVBoxLayout>

#include "console/console_text.h"
#include "console/lane_setup_dlg.h"
#include "console/message_box.h"
#include "console/wait_dialog.h"
#include "download/deployment_client.h"
#include "download/parameter_download.h"
#include "link/sspi_provider.h"
#include "platform/link_events.h"
#include "platform/thread_start.h"
#include "shared/merchant_parameters.h"
#include "shared/message_box.h"
#include "shared/settings_store.h"

namespace qvx {
namespace {

// Returns the pointer it was given, with its own type kept, so a control can be created, named and
// stored in one expression. Disabling stops the user's input only; setText and setChecked still
// work from code, which DoDataExchange relies on.
template <typename Widget>
Widget* Display(Widget* widget, const char* id) {
  widget->setObjectName(id);
  widget->setEnabled(false);
  return widget;
}

QLineEdit* DisplayEdit(const char* id, QWidget* parent) {
  return Display(new QLineEdit(parent), id);
}

// The validator filters typed input, not setText, so a stored value with other characters would
// still be shown as it is. The pattern accepts an empty field too. The edit owns its validator.
QLineEdit* DigitsEdit(const char* id, QWidget* parent) {
  QLineEdit* edit = DisplayEdit(id, parent);
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
  return edit;
}

QLabel* DisabledLabel(const char* text, const char* id, QWidget* parent) {
  return Display(new QLabel(text, parent), id);
}

// The caller sets the range, and fixes the height to that of the edit it stands beside.
QScrollBar* UpDown(const char* id, QWidget* parent) {
  QScrollBar* updown = Display(new QScrollBar(Qt::Vertical, parent), id);
  updown->setFixedWidth(16);
  return updown;
}

// The index becomes the button's id in the group. CheckRadio looks for that id and checkedId
// returns it, so it has to agree with the numbers ShowParameters puts into values_.
QRadioButton* Radio(const char* text, const char* id, QButtonGroup* group, int index,
                    QWidget* parent) {
  QRadioButton* radio = Display(new QRadioButton(text, parent), id);
  group->addButton(radio, index);
  return radio;
}

// An exclusive group does not let its checked button be unchecked, so exclusivity is lifted while
// each button is set and then restored. Index 2 in the transport group clears buttons 0 and 1 and
// checks the third; an index that matches no button, such as -1, leaves them all clear.
void CheckRadio(QButtonGroup* group, int index) {
  group->setExclusive(false);
  for (QAbstractButton* button : group->buttons()) button->setChecked(group->id(button) == index);
  group->setExclusive(true);
}

}  // namespace

CSetupMerchantParametersDlg::CSetupMerchantParametersDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("134");
  setWindowTitle("Setup Merchant Parameters");

  auto* merchant = new QGroupBox("Merchant Information", this);
  merchant_id_ = DisplayEdit("1009", merchant);
  terminal_id_ = DisplayEdit("1001", merchant);
  auto* terminal_type = new QGroupBox("Terminal Type", merchant);
  terminal_type_ = new QButtonGroup(this);
  auto* terminal_type_layout = new QHBoxLayout(terminal_type);
  terminal_type_layout->addWidget(Radio("Attended", "1008", terminal_type_, 0, terminal_type));
  terminal_type_layout->addWidget(Radio("UnAttended", "1010", terminal_type_, 1, terminal_type));
  auto* merchant_layout = new QGridLayout(merchant);
  merchant_layout->addWidget(new QLabel("Merchant ID (MID)", merchant), 0, 0);
  merchant_layout->addWidget(merchant_id_, 1, 0);
  merchant_layout->addWidget(new QLabel("Terminal ID (TID)", merchant), 0, 1);
  merchant_layout->addWidget(terminal_id_, 1, 1);
  // Row 2, column 0, one row high and two columns wide, so the box spans both edits above it. The
  // other four-number calls work the same way.
  merchant_layout->addWidget(terminal_type, 2, 0, 1, 2);

  auto* zentrix = new QGroupBox("Zentrix Information", this);
  use_password_ = Display(new QCheckBox("Use Client / Server Password", zentrix), "1002");
  password_ = DisplayEdit("1003", zentrix);
  // The limit also cuts text set from code, so the field cannot hold more than DoDataExchange
  // accepts when it saves.
  password_->setMaxLength(kMaxPassword);
  password_->setEchoMode(QLineEdit::Password);
  merchant_category_ = Display(new QComboBox(zentrix), "1004");
  // The only entry, so its index 0 is the one ShowParameters selects.
  merchant_category_->addItem("Retail");
  do_not_connect_ =
      Display(new QCheckBox("Do Not Connect to Vellmark on Startup", zentrix), "1028");
  tray_ = Display(new QCheckBox("Go To System Tray when Minimized.", zentrix), "1033");
  verify_certificate_ = Display(new QCheckBox("Verify Vellmark SSL Certificate", zentrix), "1041");
  auto* zentrix_layout = new QGridLayout(zentrix);
  zentrix_layout->addWidget(use_password_, 0, 0);
  zentrix_layout->addWidget(password_, 0, 1);
  zentrix_layout->addWidget(new QLabel("Merchant Category", zentrix), 1, 0);
  zentrix_layout->addWidget(merchant_category_, 1, 1);
  zentrix_layout->addWidget(do_not_connect_, 2, 0, 1, 2);
  zentrix_layout->addWidget(tray_, 3, 0, 1, 2);
  zentrix_layout->addWidget(verify_certificate_, 4, 0, 1, 2);

  auto* transport = new QGroupBox("Transport ", this);
  transport_ = new QButtonGroup(this);
  auto* transport_layout = new QVBoxLayout(transport);
  transport_layout->addWidget(Radio("IP Only", "1030", transport_, 0, transport));
  transport_layout->addWidget(Radio("IP with DIAL Backup", "1031", transport_, 1, transport));
  transport_layout->addWidget(Radio("DIAL Only", "1032", transport_, 2, transport));

  auto* dial = new QGroupBox("Dial Backup Information", this);
  com_port_ = DisplayEdit("1016", dial);
  com_port_updown_ = UpDown("1018", dial);
  // Bounds the scroll bar to 1 through 255; the text beside it comes from the live set as stored.
  com_port_updown_->setRange(1, 255);
  com_port_updown_->setFixedHeight(com_port_->sizeHint().height());
  dial_prefix_ = DisplayEdit("1017", dial);
  phone_number_ = DigitsEdit("1013", dial);
  auto* com_port_pair = new QHBoxLayout;
  // No gap, and equal heights, make the edit and its scroll bar look like one control.
  com_port_pair->setSpacing(0);
  com_port_pair->addWidget(com_port_);
  com_port_pair->addWidget(com_port_updown_);
  auto* dial_layout = new QGridLayout(dial);
  dial_layout->addWidget(DisabledLabel("Comm Port", "1019", dial), 0, 0);
  dial_layout->addLayout(com_port_pair, 1, 0);
  dial_layout->addWidget(DisabledLabel("Dial Prefix ", "1020", dial), 0, 1);
  dial_layout->addWidget(dial_prefix_, 1, 1);
  dial_layout->addWidget(DisabledLabel("Vellmark Authorization Phone No.", "1029", dial), 2, 0, 1,
                         2);
  dial_layout->addWidget(phone_number_, 3, 0, 1, 2);

  auto* ip = new QGroupBox("IP Connection  Information", this);
  connect_timeout_ = DisplayEdit("1022", ip);
  connect_timeout_updown_ = UpDown("1023", ip);
  connect_timeout_updown_->setRange(3, 40);
  connect_timeout_updown_->setFixedHeight(connect_timeout_->sizeHint().height());
  auto* ip_layout = new QHBoxLayout(ip);
  ip_layout->addWidget(DisabledLabel("Connect Timeout", "1021", ip));
  ip_layout->setSpacing(0);
  ip_layout->addWidget(connect_timeout_);
  ip_layout->addWidget(connect_timeout_updown_);
  ip_layout->addSpacing(6);
  ip_layout->addWidget(DisabledLabel("Seconds.", "1024", ip));

  max_lanes_ = DigitsEdit("1039", this);
  max_lanes_->setAlignment(Qt::AlignRight);
  auto* lane_setup = new QPushButton("Lane Setup", this);
  lane_setup->setObjectName("1037");
  connect(lane_setup, &QPushButton::clicked, this, &CSetupMerchantParametersDlg::OnLaneSetup);
  auto* load = new QPushButton("Load New Parameters", this);
  load->setObjectName("1038");
  connect(load, &QPushButton::clicked, this, &CSetupMerchantParametersDlg::OnLoadNewParameters);
  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("1");
  // As the default button, OK is also what Enter presses.
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &CSetupMerchantParametersDlg::accept);

  auto* lanes = new QHBoxLayout;
  lanes->addWidget(new QLabel("Max Lanes", this));
  lanes->addWidget(max_lanes_);
  lanes->addWidget(lane_setup);
  lanes->addStretch();
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(load);
  buttons->addStretch();
  buttons->addWidget(ok);

  auto* grid = new QGridLayout;
  grid->addWidget(merchant, 0, 0);
  grid->addWidget(zentrix, 0, 1);
  grid->addWidget(transport, 1, 0);
  grid->addWidget(dial, 1, 1);
  grid->addWidget(ip, 2, 0);
  grid->addLayout(lanes, 2, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(buttons);

  // Runs last because the transfer writes to controls that must all exist by now, and values_ has
  // to be filled before it is transferred.
  ShowParameters();
  DoDataExchange(false);
}

// Reads everything from one local copy, so the values shown belong to the same set even if the
// live one is replaced meanwhile. It changes values_ only; the screen follows at the next
// DoDataExchange(false).
bool CSetupMerchantParametersDlg::ShowParameters() {
  const ParamMap params = LiveParameters();
  values_.merchant_id = params.GetValue(kParamMerchantId);
  values_.terminal_id = params.GetValue(kParamTerminalId);
  // Only 1 selects UnAttended; every other number, 2 for example, falls back to 0, Attended, so
  // one of the two buttons is always checked.
  values_.terminal_type = TextAsNumber(params.GetValue(kParamTerminalType)) == 1 ? 1 : 0;
  values_.merchant_category = 0;
  // The flags compare with exactly "Y"; anything else, a lower-case y included, counts as off.
  values_.use_password = params.GetValue(kParamUsePassword) == "Y";
  if (values_.use_password) values_.password = params.GetValue(kParamPassword);
  values_.do_not_connect = params.GetValue(kParamNoConnectOnStartup) == "Y";
  values_.verify_certificate = params.GetValue(kParamVerifySslCertificate) == "Y";
  values_.tray = params.GetValue(kParamTrayWhenMinimized) == "Y";
  const int transport = TextAsNumber(params.GetValue(kParamTransportMethod));
  // Only the two dial methods pass through. Any other number becomes 0, IP Only, so the radio
  // group never gets an id without a button.
  values_.transport =
      transport == kTransportIpWithDialBackup || transport == kTransportDialOnly ? transport : 0;
  values_.com_port = params.GetValue(kParamModemComPort);
  values_.dial_prefix = params.GetValue(kParamDialPrefix);
  values_.phone_number = params.GetValue(kParamAuthorizationPhone);
  values_.connect_timeout = params.GetValue(kParamIpConnectTimeout);
  values_.max_lanes = params.GetValue(kParamNumberOfLanes);
  return true;
}

// Showing cannot fail. Saving checks the password before it touches values_, so a refusal leaves
// the earlier values whole rather than half replaced.
bool CSetupMerchantParametersDlg::DoDataExchange(bool save) {
  if (!save) {
    // A stored password of 15 characters is shown as its first 12, which keeps a later save within
    // the limit.
    password_->setText(ToQString(values_.password).left(kMaxPassword));
    use_password_->setChecked(values_.use_password);
    merchant_category_->setCurrentIndex(values_.merchant_category);
    CheckRadio(transport_, values_.transport);
    com_port_->setText(ToQString(values_.com_port));
    dial_prefix_->setText(ToQString(values_.dial_prefix));
    phone_number_->setText(ToQString(values_.phone_number));
    connect_timeout_->setText(ToQString(values_.connect_timeout));
    merchant_id_->setText(ToQString(values_.merchant_id));
    terminal_id_->setText(ToQString(values_.terminal_id));
    do_not_connect_->setChecked(values_.do_not_connect);
    verify_certificate_->setChecked(values_.verify_certificate);
    tray_->setChecked(values_.tray);
    max_lanes_->setText(ToQString(values_.max_lanes));
    CheckRadio(terminal_type_, values_.terminal_type);
    return true;
  }
  if (password_->text().size() > kMaxPassword) return false;
  values_.password = ToStdString(password_->text());
  values_.use_password = use_password_->isChecked();
  values_.merchant_category = merchant_category_->currentIndex();
  // checkedId gives -1 when no button is checked; the ids ShowParameters chooses always leave one
  // checked.
  values_.transport = transport_->checkedId();
  values_.com_port = ToStdString(com_port_->text());
  values_.dial_prefix = ToStdString(dial_prefix_->text());
  values_.phone_number = ToStdString(phone_number_->text());
  values_.connect_timeout = ToStdString(connect_timeout_->text());
  values_.merchant_id = ToStdString(merchant_id_->text());
  values_.terminal_id = ToStdString(terminal_id_->text());
  values_.do_not_connect = do_not_connect_->isChecked();
  values_.verify_certificate = verify_certificate_->isChecked();
  values_.tray = tray_->isChecked();
  values_.max_lanes = ToStdString(max_lanes_->text());
  values_.terminal_type = terminal_type_->checkedId();
  return true;
}

// When the transfer is refused the dialog simply stays open, since only QDialog::accept closes it.
void CSetupMerchantParametersDlg::accept() {
  if (DoDataExchange(true)) QDialog::accept();
}

// exec runs its own event loop, so this returns only once the lane dialog has closed.
void CSetupMerchantParametersDlg::OnLaneSetup() {
  CLaneSetupDlg lanes;
  lanes.exec();
}

// The mark is set before anything is attempted, so a load that fails or is given up counts as
// well. Both branches run the same download; they differ only in what happens to the shutdown
// event around it.
void CSetupMerchantParametersDlg::OnLoadNewParameters() {
  parameters_reloaded_ = 1;
  platform::Event& shutdown = platform::HostShutdownEvent();
  if (!shutdown.IsSet()) {
    LoadNewParameters();
    return;
  }
  // While the host interface is stopped the event is set, and it would end every timed read of
  // the download at once.
  shutdown.Pulse();
  LoadNewParameters();
  // Puts back the stopped state found on entry. It has to wait until the last attempt is over,
  // because setting the event earlier would cut that attempt short.
  shutdown.Set();
}

// One client serves all the attempts. The loop has two ways out: a successful load, or a No to the
// retry question, which leaves the controls as they were.
void CSetupMerchantParametersDlg::LoadNewParameters() {
  CWaitDialog wait;
  // Without a parent the box takes the main window as its owner, not this dialog.
  wait.Create(nullptr);
  {
    // The inner block ends the wait cursor and destroys the client before the wait box is taken
    // down.
    WaitCursor cursor;
    DeploymentClient client(GetSspiProvider().GetCredentials());
    for (;;) {
      wait.SetText("Attempting to Retrieve Parameters from KOLV...");
      // The lambda borrows client by reference and the next lines read the outcome from it, so
      // this call must not return while the thread is still using it.
      if (!platform::RunOnWorkerThread([&client] { RetrieveParametersThreadProc(client); })) {
        ShowMessageBox("The Thread could NOT be started.\r\nThis error is FATAL!");
      }
      // Ends each attempt without a connection, whatever the worker reached, so a retry connects
      // afresh.
      client.Disconnect();
      if (client.LastOperationSucceeded()) {
        // values_ has to be refilled before the transfer, or the controls would show the old set
        // again.
        ShowParameters();
        DoDataExchange(false);
        CLaneSetupDlg::ClearLanesFile();
        ShowMessageBox(
            "Parameters Successfully Loaded\r\nSome Changes may not take effect until you 'OK' "
            "the Setup Screen.");
        break;
      }
      if (!AskYesNo("Parameter Load Failed - " + client.GetErrorText() + "\r\n\r\n  Try Again?")) {
        break;
      }
    }
  }
  // Enables the owner again here; the destructor then finds the box already down and does nothing
  // more.
  wait.DestroyWindow();
}

}  // namespace qvx

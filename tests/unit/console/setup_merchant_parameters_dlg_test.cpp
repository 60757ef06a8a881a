#include "console/setup_merchant_parameters_dlg.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "console_test_support.h"
#include "shared/merchant_parameters.h"

namespace qvx {
namespace {

class SetupDialogTest : public testing::ConsoleTest {
 protected:
  static std::string Edit(QDialog& dialog, const char* id) {
    return dialog.findChild<QLineEdit*>(id)->text().toStdString();
  }
  static bool Checked(QDialog& dialog, const char* id) {
    return dialog.findChild<QAbstractButton*>(id)->isChecked();
  }
};

TEST_F(SetupDialogTest, ShowsTheParameterSetInTheRightControls) {
  SetParameters({{kParamMerchantId, "M1234567"},
                 {kParamTerminalId, "T00000000000042"},
                 {kParamUsePassword, "Y"},
                 {kParamPassword, "s3cret pass"},
                 {kParamNoConnectOnStartup, "Y"},
                 {kParamVerifySslCertificate, "N"},
                 {kParamTrayWhenMinimized, "Y"},
                 {kParamModemComPort, "3"},
                 {kParamDialPrefix, "9,"},
                 {kParamAuthorizationPhone, "18005550123"},
                 {kParamIpConnectTimeout, "12"},
                 {kParamNumberOfLanes, "4"}});
  CSetupMerchantParametersDlg dialog;
  EXPECT_EQ(dialog.windowTitle(), "Setup Merchant Parameters");
  EXPECT_EQ(Edit(dialog, "1009"), "M1234567");
  EXPECT_EQ(Edit(dialog, "1001"), "T00000000000042");
  EXPECT_TRUE(Checked(dialog, "1002"));
  EXPECT_EQ(Edit(dialog, "1003"), "s3cret pass");
  EXPECT_EQ(dialog.findChild<QLineEdit*>("1003")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog.findChild<QComboBox*>("1004")->currentText(), "Retail");
  EXPECT_TRUE(Checked(dialog, "1028"));
  EXPECT_FALSE(Checked(dialog, "1041"));
  EXPECT_TRUE(Checked(dialog, "1033"));
  EXPECT_EQ(Edit(dialog, "1016"), "3");
  EXPECT_EQ(Edit(dialog, "1017"), "9,");
  EXPECT_EQ(Edit(dialog, "1013"), "18005550123");
  EXPECT_EQ(Edit(dialog, "1022"), "12");
  EXPECT_EQ(Edit(dialog, "1039"), "4");

  for (const char* id : {"1009", "1001", "1002", "1003", "1004", "1028", "1033", "1041", "1030",
                         "1031", "1032", "1016", "1017", "1013", "1022", "1039", "1008", "1010"}) {
    EXPECT_FALSE(dialog.findChild<QWidget*>(id)->isEnabled()) << id;
  }
  for (const char* id : {"1037", "1038", "1"}) {
    EXPECT_TRUE(dialog.findChild<QPushButton*>(id)->isEnabled()) << id;
  }
}

TEST_F(SetupDialogTest, RadioButtonsFollowTerminalTypeAndTransportMethod) {
  struct Case {
    const char* terminal_type;
    const char* terminal_radio;
    const char* transport;
    const char* transport_radio;
  };
  const Case cases[] = {
      {"1", "1010", "0", "1030"},
      {"01", "1010", "1", "1031"},
      {"0", "1008", "2", "1032"},
      {"2", "1008", "3", "1030"},
  };
  for (const Case& c : cases) {
    SetParameters({{kParamTerminalType, c.terminal_type}, {kParamTransportMethod, c.transport}});
    CSetupMerchantParametersDlg dialog;
    EXPECT_TRUE(Checked(dialog, c.terminal_radio)) << c.terminal_type;
    EXPECT_TRUE(Checked(dialog, c.transport_radio)) << c.transport;
    int checked = 0;
    for (const char* id : {"1008", "1010", "1030", "1031", "1032"}) checked += Checked(dialog, id);
    EXPECT_EQ(checked, 2);
  }
}

TEST_F(SetupDialogTest, PasswordStaysEmptyWhileItIsNotInUse) {
  SetParameters({{kParamUsePassword, "N"}, {kParamPassword, "s3cret"}});
  CSetupMerchantParametersDlg dialog;
  EXPECT_FALSE(Checked(dialog, "1002"));
  EXPECT_EQ(Edit(dialog, "1003"), "");
}

TEST_F(SetupDialogTest, OkClosesWithTheShownValuesAndLoadMarksTheReload) {
  SetParameters({{kParamMerchantId, "M1"}, {kParamTransportMethod, "2"}});
  CSetupMerchantParametersDlg dialog;
  EXPECT_FALSE(dialog.ParametersReloaded());
  dialog.findChild<QPushButton*>("1038")->click();
  EXPECT_TRUE(dialog.ParametersReloaded());
  dialog.show();
  dialog.findChild<QPushButton*>("1")->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.Values().merchant_id, "M1");
  EXPECT_EQ(dialog.Values().transport, 2);
  EXPECT_EQ(dialog.Values().terminal_type, 0);
}

}  // namespace
}  // namespace qvx

/*
 * Drives the merchant parameter dialog through its Qt child widgets, which are found by numeric
 * object names. The first fixture seeds the live parameter set and then builds a dialog, so the
 * checks compare stored values with what the controls show. The second adds a deployment peer, the
 * crypto and SSPI services and a lanes file, presses the load button, and follows the outcome
 * through the message and question boxes, the controls, the stored parameter file and the lanes
 * file. Parameters have to be set before the dialog is constructed, because the tests expect its
 * controls to be filled from then on.
 */
#include "console/setup_merchant_parameters_dlg.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "console/lane_setup_dlg.h"
#include "console/message_box.h"
#include "console/wait_dialog.h"
#include "console_test_support.h"
#include "download/deployment_client.h"
#include "link/sspi_provider.h"
#include "platform/link_events.h"
#include "platform/worker_thread.h"
#include "shared/crypto_service.h"
#include "shared/merchant_parameters.h"
#include "shared/settings.h"
#include "support/deployment_peer.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

class SetupDialogTest : public testing::ConsoleTest {
 protected:
  // The id has to name an existing QLineEdit: findChild gives null for an unknown name or for a
  // widget of another class, and the result is used directly.
  static std::string Edit(QDialog& dialog, const char* id) {
    return dialog.findChild<QLineEdit*>(id)->text().toStdString();
  }
  // QAbstractButton is the base of both QCheckBox and QRadioButton, so one helper reads either
  // kind.
  static bool Checked(QDialog& dialog, const char* id) {
    return dialog.findChild<QAbstractButton*>(id)->isChecked();
  }
};

TEST_F(SetupDialogTest, ShowsTheParameterSetInTheRightControls) {
  // Every text value differs from the others, for example port 3, timeout 12 and lanes 4, so two
  // swapped controls would fail the checks.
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
  // text() returns the real characters whatever the echo mode, so masking on screen needs this
  // check of its own.
  EXPECT_EQ(dialog.findChild<QLineEdit*>("1003")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog.findChild<QComboBox*>("1004")->currentText(), "Retail");
  EXPECT_TRUE(Checked(dialog, "1028"));
  // The one flag set to N; it would catch a dialog that ticks every box.
  EXPECT_FALSE(Checked(dialog, "1041"));
  EXPECT_TRUE(Checked(dialog, "1033"));
  EXPECT_EQ(Edit(dialog, "1016"), "3");
  EXPECT_EQ(Edit(dialog, "1017"), "9,");
  EXPECT_EQ(Edit(dialog, "1013"), "18005550123");
  EXPECT_EQ(Edit(dialog, "1022"), "12");
  EXPECT_EQ(Edit(dialog, "1039"), "4");

  // The list mixes edits, check boxes, radio buttons and a combo box, hence the lookup as plain
  // QWidget. All of them display values without letting the user change them.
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
  // "1" and "01" select the same terminal radio, so a leading zero makes no difference, while "0"
  // and "2" both select 1008. Transport 3 has no radio of its own and lands on 1030, as 0 does.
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
    // Five radios form two groups, and each checked one adds 1. The two expected ones are already
    // known to be checked, so a total of 2 proves that no other is; a stray third would give 3.
    int checked = 0;
    for (const char* id : {"1008", "1010", "1030", "1031", "1032"}) checked += Checked(dialog, id);
    EXPECT_EQ(checked, 2);
  }
}

TEST_F(SetupDialogTest, PasswordStaysEmptyWhileItIsNotInUse) {
  // A password is stored although its use is switched off; the dialog must not copy it into the
  // field.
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
  // The flag records that a load was asked for, not that it succeeded: the test that declines the
  // retry after a refusal expects it to be true as well.
  EXPECT_TRUE(dialog.ParametersReloaded());
  dialog.show();
  dialog.findChild<QPushButton*>("1")->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.Values().merchant_id, "M1");
  // Values() carries the transport as a number, so the stored text "2" comes back as 2. No
  // terminal type is set in this test, and 0 is reported for it.
  EXPECT_EQ(dialog.Values().transport, 2);
  EXPECT_EQ(dialog.Values().terminal_type, 0);
}

// Load New Parameters against the deployment service peer (primary endpoint; nothing listens on
// the secondary one), the installation's key material, and a lanes file with one description.
class LoadNewParametersTest : public SetupDialogTest {
 protected:
  // The observer collects each text the wait dialog shows, which is the only trace left once the
  // box has gone. The lambda holds a pointer to this fixture.
  LoadNewParametersTest()
      : peer_(dir_.File("deploy"), testing::InstallationFolder() + "/keymaterial.ini") {
    CWaitDialog::SetTextObserverForTesting(
        [this](const std::string& text) { wait_texts_.push_back(text); });
  }
  // The observer is static and would outlive the fixture, leaving a dangling pointer for the next
  // wait dialog, so it is cleared here.
  ~LoadNewParametersTest() override { CWaitDialog::SetTextObserverForTesting(nullptr); }

  void SetUp() override {
    ASSERT_GT(peer_.port(), 0) << "the deployment service peer did not start";
    // Saved before the settings are pointed at the peer, so that TearDown puts back the original
    // ones.
    saved_settings_ = CurrentSettings();
    testing::UseDeploymentPeer(peer_, "localhost", "127.0.0.2", peer_.ca_file());
    ASSERT_TRUE(GetCryptoService().Start());
    ASSERT_TRUE(GetSspiProvider().Start());
    SetUsableParameters();
    // Read after SetUsableParameters, so a refused download is compared with the very set the
    // dialog started from.
    stored_before_ = StoredFile();
    // The literal is split after \x1C because a hex escape takes in every hex digit that follows,
    // and the F of "Front" is one.
    testing::WriteFile(CLaneSetupDlg::kLanesFile,
                       "101\x1C"
                       "Front\r\n");
  }

  // The shutdown event is shared by the whole process and one test sets it, so it is reset even if
  // that test stops early. The services go down in the reverse of their starting order.
  void TearDown() override {
    platform::HostShutdownEvent().Reset();
    GetSspiProvider().Unload();
    GetCryptoService().Stop();
    InstallSettings(saved_settings_);
  }

  static std::string StoredFile() { return testing::ReadFile(CurrentSettings().parameter_file); }
  static std::string LanesFile() { return testing::ReadFile(CLaneSetupDlg::kLanesFile); }
  // click() runs the connected handler before it returns, so the tests can check the outcome on
  // the next line.
  static void Load(CSetupMerchantParametersDlg& dialog) {
    dialog.findChild<QPushButton*>("1038")->click();
  }

  static constexpr const char* kLoaded =
      "Parameters Successfully Loaded\r\nSome Changes may not take effect until you 'OK' the "
      "Setup Screen.";

  testing::DeploymentPeer peer_;
  Settings saved_settings_;
  std::string stored_before_;
  std::vector<std::string> wait_texts_;
};

TEST_F(LoadNewParametersTest, DownloadShowsTheNewSetEmptiesTheLanesFileAndSaysSo) {
  CSetupMerchantParametersDlg dialog;
  // Shows that the old identifier was on screen first, so the new one below can only come from the
  // download.
  ASSERT_EQ(Edit(dialog, "1009"), "M1234567");
  Load(dialog);
  EXPECT_TRUE(dialog.ParametersReloaded());
  EXPECT_EQ(Messages(), std::vector<std::string>{kLoaded});
  EXPECT_TRUE(Questions().empty());
  EXPECT_EQ(wait_texts_,
            std::vector<std::string>{"Attempting to Retrieve Parameters from KOLV..."});
  EXPECT_EQ(Edit(dialog, "1009"), "DL123456");
  EXPECT_EQ(Edit(dialog, "1001"), "DLTERM000000077");
  EXPECT_EQ(Edit(dialog, "1022"), "7");
  EXPECT_TRUE(Checked(dialog, "1010"));
  EXPECT_EQ(LanesFile(), "");
  // The file holds the set as text broken into lines of 50 characters. The search works because
  // this run of 30 characters lies within one line.
  EXPECT_NE(StoredFile().find("3;18;DL123456;DLTERM000000077;"), std::string::npos);
}

TEST_F(LoadNewParametersTest, YesAfterARefusalDownloadsAgainFromThePrimary) {
  peer_.SetControl({"mode=error510"});
  std::vector<std::string> asked;
  SetQuestionFunction([&](const std::string& text) {
    asked.push_back(text);
    // Clearing the peer's mode before answering yes makes the refusal happen once. With the mode
    // left on, each new attempt would be refused and the question would come again.
    peer_.SetControl({});
    return true;
  });
  CSetupMerchantParametersDlg dialog;
  Load(dialog);
  EXPECT_EQ(asked, std::vector<std::string>{"Parameter Load Failed - Error(KOLV): Service "
                                            "refused this device\r\n\r\n  Try Again?"});
  EXPECT_EQ(Messages(), std::vector<std::string>{kLoaded});
  EXPECT_EQ(Edit(dialog, "1009"), "DL123456");
  // Two connections show that the retry starts a new session instead of reusing the refused one.
  EXPECT_EQ(peer_.WaitFor("connection", 2).size(), 2u);
  EXPECT_EQ(peer_.WaitFor("status", 2).back().text, "OK");
}

TEST_F(LoadNewParametersTest, NoAfterARefusalKeepsTheOldSetAndTheLanes) {
  // No question function is installed here, and the default reply declines the retry, so the
  // question is asked once.
  peer_.SetControl({"mode=no_header_line"});
  CSetupMerchantParametersDlg dialog;
  Load(dialog);
  ASSERT_EQ(Questions().size(), 1u);
  // The whole escaped reply is shown, however long.
  const std::string question = Questions()[0];
  // The reply appears percent-escaped: %0d%0a is a line break, %3d is '=' and %7c is '|', so this
  // start reads "500=1|CR|" after the break. In the ending, 01%2402 stands for 01$02. Start, end
  // and a length above 1000 together rule out truncation.
  const std::string start = "Parameter Load Failed - Unable to Parse 2 - %0d%0a500%3d1%7cCR%7c";
  const std::string end = "01%2402\r\n\r\n  Try Again?";
  EXPECT_EQ(question.substr(0, start.size()), start);
  ASSERT_GT(question.size(), 1000u);
  EXPECT_EQ(question.substr(question.size() - end.size()), end);
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(dialog.ParametersReloaded());
  EXPECT_EQ(Edit(dialog, "1009"), "M1234567");
  EXPECT_EQ(StoredFile(), stored_before_);
  EXPECT_EQ(LanesFile(),
            "101\x1C"
            "Front\r\n");
}

TEST_F(LoadNewParametersTest, HostShutdownEventIsClearDuringTheDownloadAndRestoredAfter) {
  // Both starting states are tried because a dialog that simply left the event clear, or simply
  // set it, would pass one of them.
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "host interface stopped" : "host interface running");
    if (stopped) platform::HostShutdownEvent().Set();
    CSetupMerchantParametersDlg dialog;
    Load(dialog);
    // A set event would have ended the download's reads at once.
    EXPECT_EQ(Edit(dialog, "1009"), "DL123456");
    EXPECT_EQ(platform::HostShutdownEvent().IsSet(), stopped);
    platform::HostShutdownEvent().Reset();
    // Puts the old set back; otherwise the second pass would find DL123456 on screen even if its
    // download had failed.
    SetUsableParameters();
  }
}

TEST_F(LoadNewParametersTest, WorkerThatCannotStartIsReportedThenOfferedAgain) {
  platform::FailThreadCreationForTesting(1);
  CSetupMerchantParametersDlg dialog;
  Load(dialog);
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"The Thread could NOT be started.\r\nThis error is FATAL!"});
  // Nothing follows the dash because the download never ran and so left no error text.
  EXPECT_EQ(Questions(), std::vector<std::string>{"Parameter Load Failed - \r\n\r\n  Try Again?"});
  EXPECT_EQ(Edit(dialog, "1009"), "M1234567");
  EXPECT_TRUE(peer_.ReceivedLog().empty());
}

}  // namespace
}  // namespace qvx

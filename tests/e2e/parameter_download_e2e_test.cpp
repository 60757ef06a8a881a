// A new installation gets its parameters: through the console (offscreen, message boxes answered
// by the test), Load New Parameters downloads a set from the deployment service peer, the setup
// dialog shows it, and the interfaces restart on it, so that the next sale reaches the processor
// host peer with the downloaded merchant and terminal numbers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <string>
#include <vector>

#include "console/lane_setup_dlg.h"
#include "console/main_frame.h"
#include "console/qt_hooks.h"
#include "console/qvx_view.h"
#include "link/sspi_provider.h"
#include "platform/message_pump.h"
#include "shared/crypto_service.h"
#include "shared/merchant_parameters.h"
#include "shared/settings.h"
#include "support/deployment_peer.h"
#include "support/processor_peer.h"
#include "support/processor_settings.h"
#include "support/temp_dir.h"
#include "support/terminal_peer.h"
#include "unit/console/console_test_support.h"

namespace qvx {
namespace {

// Runs the console frame against two local peers. The temporary folder comes from the base class,
// so it exists before the peers that keep files in it, and frame_ is declared last so that it is
// destroyed before them.
class ParameterDownloadE2eTest : public testing::ConsoleTest {
 protected:
  ParameterDownloadE2eTest()
      : processor_(dir_.File("processor")), deployment_(dir_.File("deploy"), KeyMaterial()) {}

  // Static because the constructor calls it while the members are still being built. The
  // deployment peer and the terminal peer get the same file.
  static std::string KeyMaterial() { return testing::InstallationFolder() + "/keymaterial.ini"; }

  void SetUp() override {
    ASSERT_GT(processor_.port(), 0) << "the processor host peer did not start";
    ASSERT_GT(deployment_.port(), 0) << "the deployment service peer did not start";
    // Taken before the settings are pointed at the peers, so that TearDown can put them back for
    // later tests in the process.
    saved_settings_ = CurrentSettings();
    // One CA file trusts both peers.
    const std::string ca_file = dir_.File("ca.pem");
    testing::WriteFile(ca_file, testing::ReadFile(processor_.ca_file()) +
                                    testing::ReadFile(deployment_.ca_file()));
    testing::UseDeploymentPeer(deployment_, "localhost", "127.0.0.2", ca_file);
    testing::UseProcessorEndpoints(processor_.port(), processor_.port());
    ASSERT_TRUE(GetCryptoService().Start());
    ASSERT_TRUE(GetSspiProvider().Start());
    InstallMessagePump();
    // Gives the first start a usable set with a recognisable terminal number, which must no longer
    // appear in the sale sent after the download.
    SetUsableParameters({{kParamTerminalId, "OLDTERM"}});
    frame_.show();
  }

  // Undoes SetUp in reverse: the interfaces stop first, while the message pump and the two
  // services are still there.
  void TearDown() override {
    view().StopInterfaces();
    platform::SetMessagePump(nullptr);
    GetSspiProvider().Unload();
    GetCryptoService().Stop();
    InstallSettings(saved_settings_);
  }

  CQVXView& view() { return *frame_.GetActiveView(); }

  testing::ProcessorPeer processor_;
  testing::DeploymentPeer deployment_;
  Settings saved_settings_;
  CMainFrame frame_;
};

TEST_F(ParameterDownloadE2eTest, DownloadedSetIsShownStoredAndCarriedByTheNextSale) {
  view().OnStartInterfaces();
  ASSERT_TRUE(view().HasClientServer()) << Messages().front();
  // The literal is split because a hex escape takes in every hex digit that follows: in
  // "\x1CFront" the F would become part of the escape.
  testing::WriteFile(CLaneSetupDlg::kLanesFile,
                     "101\x1C"
                     "Front\r\n");

  std::string shown_merchant;
  // Queued before the call that opens the modal dialog, since that call returns only when the
  // dialog closes. The timer fires inside the dialog's event loop, clicks the download button,
  // reads the field once the click has returned, and closes the dialog with reject so that the
  // call below can return.
  QTimer::singleShot(0, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QPushButton*>("1038")->click();
    shown_merchant = dialog->findChild<QLineEdit*>("1009")->text().toStdString();
    static_cast<QDialog*>(dialog)->reject();
  });
  view().OnSetupMerchantParameters();

  EXPECT_EQ(shown_merchant, "DL123456");
  ASSERT_EQ(Messages().size(), 1u);
  // rfind with position 0 matches only at the start, so this tests for a prefix.
  EXPECT_EQ(Messages()[0].rfind("Parameters Successfully Loaded", 0), 0u);
  // The lane written before the download must be gone afterwards.
  EXPECT_EQ(testing::ReadFile(CLaneSetupDlg::kLanesFile), "");
  // The parameter file breaks the stored text after every 50 characters, so this search works only
  // while the sought piece lies within one line.
  EXPECT_NE(testing::ReadFile(CurrentSettings().parameter_file).find("3;18;DL123456;"),
            std::string::npos);
  ASSERT_TRUE(view().HasClientServer());

  testing::TerminalPeer terminal(CurrentSettings().client_port, KeyMaterial());
  ASSERT_EQ(terminal.LogIn()["code"], "002000");
  ASSERT_EQ(terminal.Command("request sale Purchase=1.00")["reply"], "ok");
  // The sale's "ok" only confirms the command; the outcome comes in two later messages, first the
  // queue notice and then the approval, so the reads must stay in this order.
  EXPECT_EQ(terminal.Command("read wait=60")["text"].rfind("Queued:", 0), 0u);
  EXPECT_EQ(terminal.Command("read wait=60")["status"], "Approved");

  std::vector<testing::ProcessorPeer::Received> requests;
  for (const auto& entry : processor_.WaitForReceived(1)) {
    // The peer also records entries that are not requests. Counting requests alone shows that the
    // sale was sent exactly once.
    if (entry.request) requests.push_back(entry);
  }
  ASSERT_EQ(requests.size(), 1u);
  // The terminal identifier (15 characters) and the merchant identifier (8) of the live set.
  EXPECT_NE(requests[0].message.find("DLTERM000000077DL123456"), std::string::npos);
  EXPECT_EQ(requests[0].message.find("OLDTERM"), std::string::npos);
}

}  // namespace
}  // namespace qvx

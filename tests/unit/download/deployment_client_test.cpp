/*
 * Runs DeploymentClient against a DeploymentPeer and checks each download from three sides: the
 * client's error text, the parameter set with its stored file, and what the peer logged as
 * received. The fixture puts a known old set in place and starts the crypto and SSPI services,
 * then Download makes a new client for one retrieval. Tests choose the peer's behaviour with
 * SetControl before they download, since the control has to be in place when the exchange starts.
 * Successful runs must replace the old set; failed ones must leave both the live values and the
 * file untouched.
 */
#include "download/deployment_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "link/sspi_provider.h"
#include "shared/crypto_service.h"
#include "shared/logger.h"
#include "shared/merchant_parameters.h"
#include "shared/settings.h"
#include "shared/settings_store.h"
#include "support/deployment_peer.h"
#include "support/key_material.h"
#include "support/live_parameters.h"
#include "support/log_and_clock.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

using testing::DeploymentPeer;

constexpr const char* kDeploymentKey = "DEPLOYMENTTESTKEY42";
// Compared character for character, including the two spaces before the parenthesis.
constexpr const char* kTimeoutText =
    "Timeout Waiting for Verifiable Packet from server  (ReceiveAndDecrypt)";

class DeploymentClientTest : public ::testing::Test {
 protected:
  DeploymentClientTest()
      : cwd_(dir_.path()),
        key_material_(WrittenKeyMaterial(dir_.File("keymaterial.ini"))),
        peer_(dir_.File("deploy"), key_material_) {
    MakeLogFolder();
  }

  // Returns the path it was given so that the file can be written inside the initializer list,
  // before peer_ is built from it. It is static because it runs while the fixture is still under
  // construction.
  static std::string WrittenKeyMaterial(const std::string& path) {
    testing::WriteKeyMaterialFile(path, "LOGINTESTKEY", kDeploymentKey);
    return path;
  }

  // The key store and key material paths are installed before the crypto service starts. The
  // stored file is read last, so that ExpectOldSetKept compares with the state just before the
  // test body and not with an earlier one. A failed ASSERT here skips the test body, but TearDown
  // still runs.
  void SetUp() override {
    ASSERT_GT(peer_.port(), 0) << "the deployment service peer did not start";
    ASSERT_TRUE(testing::SetLiveParameters({{kParamMerchantId, "OLD00001"}}));
    saved_settings_ = CurrentSettings();
    Settings settings = saved_settings_;
    settings.key_store = dir_.File("keys");
    settings.key_material_file = key_material_;
    InstallSettings(settings);
    UseEndpoints("localhost", "localhost");
    ASSERT_TRUE(GetCryptoService().Start());
    ASSERT_TRUE(GetSspiProvider().Start());
    stored_before_ = StoredFile();
  }

  void TearDown() override {
    // The budget is static and outlives the client, so a short one set by a test would otherwise
    // carry over into the next test.
    DeploymentClient::SetWaitBudgetForTesting(0);
    GetSspiProvider().Unload();
    GetCryptoService().Stop();
    InstallSettings(saved_settings_);
    GetLogger().FlushForTesting();
  }

  void UseEndpoints(const std::string& primary, const std::string& secondary) {
    testing::UseDeploymentPeer(peer_, primary, secondary, peer_.ca_file());
  }

  // The path is looked up at each call, so the settings in force at that moment decide which file
  // is read.
  static std::string StoredFile() { return testing::ReadFile(CurrentSettings().parameter_file); }
  static std::string Live(int number) {
    return GetSettingsStore().GetParameters().GetParams().GetValue(number);
  }

  // Runs a download with a new client; its error text when it failed.
  bool Download(std::string* error = nullptr) {
    // The credentials come from the provider that SetUp started. The error text has to be copied
    // out before the client goes out of scope.
    DeploymentClient client(GetSspiProvider().GetCredentials());
    const bool downloaded = client.RetrieveParameters();
    if (error != nullptr) *error = client.GetErrorText();
    return downloaded;
  }

  // The live set and its file are as they were before the test's download.
  void ExpectOldSetKept() {
    EXPECT_EQ(Live(kParamMerchantId), "OLD00001");
    EXPECT_EQ(StoredFile(), stored_before_);
  }

  // Members are built in the order of declaration: dir_ comes first because the working directory,
  // the key material file and the peer all take paths from it. Destruction runs in reverse, so the
  // peer is gone before the folder.
  testing::TempDir dir_;
  testing::ScopedWorkingDirectory cwd_;
  std::string key_material_;
  DeploymentPeer peer_;
  Settings saved_settings_;
  std::string stored_before_;
};

TEST_F(DeploymentClientTest, DownloadStoresTheNewSetAndReportsOk) {
  std::string error;
  ASSERT_TRUE(Download(&error)) << error;
  EXPECT_EQ(Live(kParamMerchantId), "DL123456");
  EXPECT_EQ(Live(kParamTerminalId), "DLTERM000000077");
  EXPECT_EQ(Live(kParamLaneIds), "01$02");
  // The stored text in pieces of 50 characters, a line each.
  const std::string text = GetSettingsStore().GetParameters().ToString();
  std::string pieces;
  // Ten lines come out whatever the length. With 120 characters the pieces hold 50, 50 and 20, and
  // seven empty lines follow. The min keeps substr from throwing once start lies past the end.
  for (size_t start = 0; start < 500; start += 50)
    pieces += text.substr(std::min(start, text.size()), 50) + "\n";
  EXPECT_EQ(StoredFile(), pieces);

  auto requests = peer_.WaitFor("request", 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].ok) << requests[0].problems;
  EXPECT_EQ(requests[0].device_id, testing::kTestDeviceId);
  EXPECT_EQ(requests[0].machine_id, testing::kTestMachineId);
  auto statuses = peer_.WaitFor("status", 1);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].text, "OK");
}

TEST_F(DeploymentClientTest, DownloadSucceedsWhateverWayTheMessagesArrive) {
  const std::vector<std::vector<std::string>> controls = {
      {"together=1"},                       // message 1 with the last handshake message
      {"records=2"},                        // message 2 in two records of one read
      {"mode=lower_header"},                // "content-length:"
      {"mode=no_header"},                   // complete at the empty line
      {"mode=odd_challenge"},               // "CR=" left empty, the exchange goes on
      {"param.15=Deli;Two", "param.1=M2"},  // ';' arrives as ','
  };
  size_t downloads = 0;
  for (const auto& control : controls) {
    SCOPED_TRACE(control.front());
    peer_.SetControl(control);
    std::string error;
    ASSERT_TRUE(Download(&error)) << error;
    // The peer's log grows across the loop, so the count to wait for is cumulative: the third
    // variant waits for three requests and looks at the last.
    auto requests = peer_.WaitFor("request", ++downloads);
    ASSERT_EQ(requests.size(), downloads);
    EXPECT_TRUE(requests.back().ok) << requests.back().problems;
  }
  // These values come from the last variant alone; the earlier ones are checked by their success
  // and their request.
  EXPECT_EQ(Live(kParamPartnerName), "Deli,Two");
  EXPECT_EQ(Live(kParamMerchantId), "M2");
}

struct Refusal {
  // Becomes the end of the test's name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  const char* mode;
  const char* error;
  bool service_listens = true;  // the service reads the status message
};

class RefusalTest : public DeploymentClientTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, ShowsItsTextTellsTheServiceAndKeepsTheOldSet) {
  const Refusal& refusal = GetParam();
  // Bounds the rows that end only when a read times out.
  DeploymentClient::SetWaitBudgetForTesting(1500);
  peer_.SetControl({std::string("mode=") + refusal.mode});
  std::string error;
  EXPECT_FALSE(Download(&error));
  EXPECT_EQ(error, refusal.error);
  ExpectOldSetKept();
  // Where the peer closes before message 1 there is no status message to wait for.
  if (!refusal.service_listens) return;
  auto statuses = peer_.WaitFor("status", 1);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().text, refusal.error);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RefusalTest,
    ::testing::Values(
        Refusal{"WrongAnswer", "wrong_answer", "Parms: Challenge Verification Failed!"},
        Refusal{"ServiceError", "error510", "Error(KOLV): Service refused this device"},
        Refusal{"EighteenParameters", "params18",
                "Parameter Parsing Error: Expected 19 Parms Got 18"},
        Refusal{"TwentyParameters", "params20",
                "Parameter Parsing Error: Expected 19 Parms Got 20"},
        Refusal{"WrongType", "wrong_type",
                "Parameter Parsing Error: Parm#: 1 [MERCHANT ID] Receive Data Type: [NS1] is "
                "incorrect expecting: [AN1]."},
        Refusal{"MinimumDiffers", "min_differs",
                "Parameter Parsing Error: Parm#: 2 MinLen 2 is incorrect [1]."},
        Refusal{"MaximumDiffers", "max_differs",
                "Parameter Parsing Error: Parm#: 2 MaxLen 16 is incorrect [15]."},
        Refusal{"MerchantCategory", "category1",
                "Parameter Parsing Error: Parm#: 4 failed to Validate (2) [MERCHANT "
                "CATEGORY|NS1|1|2|1]"},
        // Never complete by its length: the wait ends when a read times out.
        Refusal{"BodyLongerThanAnnounced", "longer_body",
                "Wait Message 2 Failed - Timeout Waiting for Verifiable Packet from server  "
                "(ReceiveAndDecrypt)9999"},
        Refusal{"CloseBeforeMessage1", "close_before_1",
                "Wait Message 1 Failed - Server Signaled End of Session. (ReceiveAndDecrypt)9999",
                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeploymentClientTest, SilentServiceIsToldOfTheMissingMessageTwice) {
  DeploymentClient::SetWaitBudgetForTesting(300);
  peer_.SetControl({"mode=silent"});
  std::string error;
  EXPECT_FALSE(Download(&error));
  // The number follows the text directly, without a space.
  const std::string expected = std::string("Wait Message 1 Failed - ") + kTimeoutText + "9999";
  EXPECT_EQ(error, expected);
  auto statuses = peer_.WaitFor("status", 2);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].text, expected);
  EXPECT_EQ(statuses[1].text, expected);
  ExpectOldSetKept();
}

TEST_F(DeploymentClientTest, SecondaryEndpointServesWhenThePrimaryIsDown) {
  // Nothing listens on 127.0.0.2: the primary refuses at once.
  UseEndpoints("127.0.0.2", "localhost");
  std::string error;
  ASSERT_TRUE(Download(&error)) << error;
  EXPECT_EQ(Live(kParamMerchantId), "DL123456");
  // The one connection is the secondary's; the attempt at the primary never reached the peer.
  EXPECT_EQ(peer_.WaitFor("connection", 1).size(), 1u);
}

TEST_F(DeploymentClientTest, FailuresBeforeTheExchangeSendNothing) {
  struct Case {
    const char* name;
    const char* primary;
    const char* secondary;
    const char* device_id;
    const char* control;
    const char* error;
    // A folder stands in place of the parameter storage, so that it cannot be read.
    bool storage_unreadable = false;
  };
  // The cast makes the code negative, so the text holds -2146762481. This string and the
  // unreadable one below must outlive the table, which keeps only their c_str pointers.
  const std::string cn_mismatch =
      "VerifyCertificateChain Failed (F) - Error = " +
      std::to_string(static_cast<int32_t>(0x800B010F)) +
      " more: SSL Certificate Common Name Does Not Match. Host localhost:" +
      std::to_string(peer_.port()) +
      ": it is trusted through the system's trust store and the CA file " + peer_.ca_file() +
      " (Processor.CaFile), but does not name the host localhost: set Deployment.PrimaryHost or "
      "Deployment.SecondaryHost to a name that it holds";
  const std::string storage = CurrentSettings().parameter_file;
  const std::string unreadable =
      "The parameter storage " + storage + " cannot be read: Is a directory.";
  const Case cases[] = {
      {"no endpoint", "127.0.0.2", "127.0.0.2", testing::kTestDeviceId, "",
       "Socket Error Trying to Connect Error 3006"},
      {"certificate for another name on both", "localhost", "localhost", testing::kTestDeviceId,
       "cert=wronghost", cn_mismatch.c_str()},
      {"no device identifier", "localhost", "localhost", "", "",
       "Deployment.DeviceId is not set - the settings file must give this installation's device "
       "identifier."},
      {"parameter storage that cannot be read", "localhost", "localhost", testing::kTestDeviceId,
       "", unreadable.c_str(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseEndpoints(c.primary, c.secondary);
    // Copied after UseEndpoints, so that whatever that call changed in the settings is kept. The
    // device identifier persists from case to case, which is why every row gives its own.
    Settings settings = CurrentSettings();
    settings.deployment_device_id = c.device_id;
    InstallSettings(settings);
    peer_.SetControl({c.control});
    if (c.storage_unreadable) {
      // The real file is moved aside, not deleted, because its content is compared again after the
      // download.
      std::filesystem::rename(storage, storage + ".kept");
      std::filesystem::create_directory(storage);
    }
    std::string error;
    // EXPECT and not ASSERT: the test must go on to put the storage back even when this check
    // fails.
    EXPECT_FALSE(Download(&error));
    // Must come before ExpectOldSetKept, which reads the file at this path.
    if (c.storage_unreadable) {
      std::filesystem::remove(storage);
      std::filesystem::rename(storage + ".kept", storage);
    }
    EXPECT_EQ(error, c.error);
    ExpectOldSetKept();
  }
  // Connections may appear in the log, since the certificate case gets as far as the peer; only
  // requests and status messages are ruled out.
  for (const auto& entry : peer_.ReceivedLog()) {
    EXPECT_NE(entry.kind, "request");
    EXPECT_NE(entry.kind, "status");
  }
}

TEST_F(DeploymentClientTest, EmptyMachineIdSendsTheSystemMachineId) {
  Settings settings = CurrentSettings();
  settings.deployment_machine_id = "";
  InstallSettings(settings);
  std::string system_id = testing::ReadFile(DeploymentClient::kMachineIdFile);
  // Keeps the first line only. Without a newline find gives npos, and substr then keeps the whole
  // text.
  system_id = system_id.substr(0, system_id.find('\n'));
  ASSERT_TRUE(Download());
  auto requests = peer_.WaitFor("request", 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].machine_id, system_id);
}

}  // namespace
}  // namespace qvx

// Whole road of a request: the POS terminal peer logs in to the client server, which queues its
// request; the host interface sends it over TLS to the processor host peer, and the answer goes
// back to the terminal. The interfaces are assembled here in the order of the start sequence.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/reversal_worker.h"
#include "engine/transaction_queue.h"
#include "link/dial_backup_server.h"
#include "link/host_interface.h"
#include "link/host_tls_client.h"
#include "link/sspi_provider.h"
#include "platform/link_events.h"
#include "server/client_server.h"
#include "shared/crypto_service.h"
#include "shared/logger.h"
#include "shared/merchant_parameters.h"
#include "support/dial_peer.h"
#include "support/key_material.h"
#include "support/live_parameters.h"
#include "support/log_and_clock.h"
#include "support/processor_peer.h"
#include "support/processor_settings.h"
#include "support/reserved_port.h"
#include "support/temp_dir.h"
#include "support/terminal_peer.h"
#include "support/wait_until.h"

namespace qvx {
namespace {

using testing::PeerReply;
using testing::ProcessorPeer;
using testing::ReservedPort;
using testing::TempDir;
using testing::TerminalPeer;
using testing::UseProcessorEndpoints;

// Two different endings give this one text: the reply budget running out and the host interface
// being stopped during the wait. The text alone cannot tell them apart, so each test brings about
// its own cause.
constexpr const char* kTimeoutText =
    "Timeout Waiting for Verifiable Packet from Host (ReceiveAndDecrypt)";

// Runs real interfaces against a scripted processor peer. Each test scripts the peer with
// SetControl(), starts the interfaces, sends requests through a terminal peer, and then compares
// the terminal's answer with what the processor received.
class ProcessorLinkE2eTest : public ::testing::Test {
 protected:
  // The member initializers have already made the temporary folder the working directory, so
  // MakeLogFolder() puts the log folder there. The key material file is written here because
  // SetUp() names it in the settings before it starts the crypto service.
  ProcessorLinkE2eTest() : cwd_(dir_.path()), peer_(dir_.File("processor")) {
    MakeLogFolder();
    testing::WriteKeyMaterialFile(dir_.File("keymaterial.ini"), "0123456789ABCDEF0123456789ABCDEF",
                                  "E2EDEPLOYMENTKEY");
  }

  // The transaction queue and the reversal intake are shared by the whole process, so they are
  // emptied in case an earlier test left entries. Settings and parameters go in before the two
  // services start.
  void SetUp() override {
    ASSERT_GT(peer_.port(), 0) << "the processor host peer did not start";
    testing::InstallServerSettings(peer_, dir_.File("keys"), dir_.File("keymaterial.ini"));
    UseParameters({});
    GetTransactionQueue().Clear();
    GetReversalIntake().Clear();
    ASSERT_TRUE(GetCryptoService().Start());
    ASSERT_TRUE(GetSspiProvider().Start());
  }

  // The interfaces stop first, while the services and queues they use still exist. The shutdown
  // event is reset only after they have stopped, so that the next test does not start with it set.
  // The reply budget goes back to 0 so that a shortened one does not reach later tests.
  void TearDown() override {
    server_.reset();
    host_.Stop();
    reversals_.Stop();
    platform::HostShutdownEvent().Reset();
    GetTransactionQueue().Clear();
    GetReversalIntake().Clear();
    GetSspiProvider().Unload();
    GetCryptoService().Stop();
    HostTlsClient::SetReplyBudgetForTesting(0);
    GetLogger().FlushForTesting();
  }

  // emplace() leaves an existing key alone, so a value passed by the caller wins over the default
  // for the same parameter. A test that needs other values calls this again before it starts the
  // interfaces.
  static void UseParameters(std::map<int, std::string> values) {
    values.emplace(kParamMerchantId, "7000");
    values.emplace(kParamTerminalId, "E2E1");
    values.emplace(kParamVerifySslCertificate, "Y");
    values.emplace(kParamIpConnectTimeout, "3");
    testing::SetLiveParameters(values);
  }

  // The reversal worker, the host interface and the client server, in this order.
  void StartInterfaces() {
    ASSERT_TRUE(reversals_.Start());
    StartHostInterface();
    StartClientServer();
  }

  void StartHostInterface() { ASSERT_TRUE(host_.Start()) << host_.GetLastErrorText(); }

  // Must run before Terminal(), which asks this server for its port.
  void StartClientServer() {
    server_ = std::make_unique<ClientServer>();
    ASSERT_EQ(server_->Start(), 0);
  }

  // A terminal that has logged in.
  std::unique_ptr<TerminalPeer> Terminal() {
    auto terminal =
        std::make_unique<TerminalPeer>(server_->GetPort(), dir_.File("keymaterial.ini"));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do
    // not compile in a function that returns one. The same holds for Request().
    EXPECT_EQ(terminal->LogIn()["code"], "002000");
    return terminal;
  }

  // Sends a request and returns the answer that follows its acknowledgement.
  static PeerReply Request(TerminalPeer& terminal, const std::string& request,
                           const std::string& wait = "60") {
    // Two reads are needed: the first takes the "Queued:" acknowledgement, the second the final
    // answer. The wait applies to each read separately, so a call can last up to twice as long. A
    // test that must act between the two reads sends its commands itself.
    EXPECT_EQ(terminal.Command("request " + request)["reply"], "ok");
    PeerReply queued = terminal.Command("read wait=" + wait);
    EXPECT_EQ(queued["text"].rfind("Queued:", 0), 0u) << queued["text"];
    return terminal.Command("read wait=" + wait);
  }

  // Log lines written so far.
  static std::string Log() { return testing::FlushedLog(); }

  // The requests that the processor has received, once there are `count` of them (or after
  // 20 s); connections without a request, like the start-up test, are left out.
  std::vector<ProcessorPeer::Received> Requests(size_t count) {
    // The list is rebuilt on every poll because the peer's log is read from its beginning each
    // time. The result can hold more than `count` entries, which is why tests compare the size
    // exactly, and fewer after the time limit. With a count of 0 the condition holds at once, so
    // the call is a snapshot used to show that nothing has arrived.
    std::vector<ProcessorPeer::Received> requests;
    testing::WaitUntil([&] {
      requests.clear();
      for (const auto& entry : peer_.ReceivedLog()) {
        if (entry.request) requests.push_back(entry);
      }
      return requests.size() >= count;
    });
    return requests;
  }

  // The order of the members matters: cwd_ and peer_ are built from dir_, so it comes first.
  // Destruction runs the other way, so the folder outlives everything that works in it.
  TempDir dir_;
  testing::ScopedWorkingDirectory cwd_;
  ProcessorPeer peer_;
  ReverseWorker reversals_;
  HostInterface host_;
  std::unique_ptr<ClientServer> server_;
};

TEST_F(ProcessorLinkE2eTest, ApprovedCreditSale) {
  peer_.SetControl({"reply=answer src:00 urc:A auth:OK1234 ref:004711"});
  StartInterfaces();
  auto terminal = Terminal();
  PeerReply answer = Request(*terminal, "sale Purchase=12.34");
  EXPECT_EQ(answer["status"], "Approved");
  EXPECT_EQ(answer["text"], "APPROVED");
  EXPECT_EQ(answer["auth_code"], "OK1234");
  EXPECT_EQ(answer["purchase"], "12.34");
  EXPECT_EQ(answer["decrypted"], "yes");
  auto requests = Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].length_ok);
  // Offsets used throughout these tests: characters 12 and 13 hold the message's two-digit code,
  // here "13" for a sale, and the six characters from 14 hold the trace number. The merchant id
  // "7000" set by UseParameters() stands at the front.
  EXPECT_EQ(requests[0].message.substr(0, 14), "7000Z01 N0NT13");
  EXPECT_EQ(requests[0].message.find("dial"), std::string::npos);
  // The full account number must not reach the log, even for an approved sale.
  EXPECT_EQ(Log().find("4111111111111111"), std::string::npos);
}

TEST_F(ProcessorLinkE2eTest, DeclineCarriesTheTextOfItsResponseCodes) {
  peer_.SetControl({"reply=answer src:B7 urc:F"});
  StartInterfaces();
  auto terminal = Terminal();
  PeerReply answer = Request(*terminal, "sale");
  EXPECT_EQ(answer["status"], "Declined");
  EXPECT_EQ(answer["text"], "Bank decision: insufficient funds SRC=B7 URC=F");
}

TEST_F(ProcessorLinkE2eTest, DebitSaleAndVoid) {
  // One control entry is enough for both requests: the peer answers the void with it as well.
  peer_.SetControl({"reply=answer src:00 urc:A auth:DB0001"});
  StartInterfaces();
  auto terminal = Terminal();
  EXPECT_EQ(Request(*terminal, "debitsale")["status"], "Approved");
  EXPECT_EQ(Request(*terminal, "voidsale RefNo=000123")["status"], "Approved");
  auto requests = Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  // A debit sale has the same code "13" as a credit sale; the four characters before it differ,
  // "N1D3" here against "N0NT" there.
  EXPECT_EQ(requests[0].message.substr(8, 6), "N1D313");
  // A void carries the reference number of what it voids as its trace number.
  EXPECT_EQ(requests[1].message.substr(8, 12), "N0N032000123");
}

TEST_F(ProcessorLinkE2eTest, BatchSummaryAndClose) {
  // The entries are used in order, one per request: the first answers the summary, the second the
  // close. Both have the same batch figures and differ in the urc value.
  peer_.SetControl({"reply=answer src:00 urc:X batch:7,150,12345,0,0,2,500,0,0",
                    "reply=answer src:00 urc:A batch:7,150,12345,0,0,2,500,0,0"});
  StartInterfaces();
  auto terminal = Terminal();
  EXPECT_EQ(Request(*terminal, "batchsummary")["status"], "Success");
  PeerReply closed = Request(*terminal, "batchclose");
  EXPECT_EQ(closed["status"], "Success");
  EXPECT_EQ(closed["text"], "Batch Closed In Balance");
  auto requests = Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].message.substr(12, 2), "96");
  EXPECT_EQ(requests[1].message.substr(12, 2), "90");
}

// The terminal gets its decline from the first answer alone. The second control entry is for the
// reversal, which the terminal did not ask for and does not see.
TEST_F(ProcessorLinkE2eTest, ReversalRequestIsAnsweredAndFollowedByAReversal) {
  peer_.SetControl({"reply=answer src:A0 urc:B", "reply=answer src:00 urc:A"});
  StartInterfaces();
  auto terminal = Terminal();
  PeerReply answer = Request(*terminal, "sale");
  EXPECT_EQ(answer["status"], "Declined");
  EXPECT_EQ(answer["text"], "Communications error SRC=A0 URC=B");
  auto requests = Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  // Code "30" marks the reversal, and the equal six characters from offset 14 tie it to the sale
  // it undoes.
  EXPECT_EQ(requests[1].message.substr(12, 2), "30");
  EXPECT_EQ(requests[1].message.substr(14, 6), requests[0].message.substr(14, 6));
  EXPECT_NE(Log().find("because of specific error from service."), std::string::npos);
}

TEST_F(ProcessorLinkE2eTest, NoReplyAfterTheRequestGivesTheLinkErrorAndAReversal) {
  // Half a second instead of the normal budget, set before the interfaces start, keeps the test
  // short.
  HostTlsClient::SetReplyBudgetForTesting(500);
  peer_.SetControl({"reply=none", "reply=answer src:00 urc:A"});
  StartInterfaces();
  auto terminal = Terminal();
  PeerReply answer = Request(*terminal, "sale");
  EXPECT_EQ(answer["code"], "004003");
  EXPECT_EQ(answer["text"], kTimeoutText);
  auto requests = Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  // Code and trace number are checked in one piece: for a sale with trace number 000123 the
  // reversal must have "30000123" here.
  EXPECT_EQ(requests[1].message.substr(12, 8), "30" + requests[0].message.substr(14, 6));
  EXPECT_NE(Log().find("because Reversible Transaction."), std::string::npos);
}

TEST_F(ProcessorLinkE2eTest, PrimaryDownThenTheSecondaryTakesTheNextTransaction) {
  ReservedPort refusing;
  UseProcessorEndpoints(refusing.port(), peer_.port());
  // Without the start-up connection test, the first sale is the first to meet the refusing primary
  // port. Its failure is what moves the next sale to the secondary.
  UseParameters({{kParamNoConnectOnStartup, "Y"}});
  StartInterfaces();
  auto terminal = Terminal();
  PeerReply failed = Request(*terminal, "sale");
  EXPECT_EQ(failed["code"], "004003");
  EXPECT_EQ(failed["text"], "Socket Error Trying to Connect Error 3006");
  EXPECT_EQ(Request(*terminal, "sale")["status"], "Approved");
  // Nothing had reached the processor, so nothing is reversed.
  EXPECT_EQ(Requests(1).size(), 1u);
  EXPECT_EQ(Log().find("Adding Reversal"), std::string::npos);
}

// `cert` serves twice, as the word that tells the peer which certificate to show and as the test's
// name suffix, so it must be unique and hold only characters that gtest allows in names. `text` is
// compared in full.
struct CertificateCase {
  const char* cert;
  const char* text;
};

class CertificateE2eTest : public ProcessorLinkE2eTest,
                           public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(CertificateE2eTest, TerminalSeesTheCertificateFailure) {
  peer_.SetControl({std::string("cert=") + GetParam().cert});
  UseParameters({{kParamNoConnectOnStartup, "Y"}});
  StartInterfaces();
  auto terminal = Terminal();
  PeerReply answer = Request(*terminal, "sale");
  EXPECT_EQ(answer["code"], "004003");
  EXPECT_EQ(answer["text"], GetParam().text);
  // The certificate is judged before the request is sent, so the processor must not have received
  // a sale.
  EXPECT_TRUE(Requests(0).empty());
}

// The numbers are the signed 32-bit forms of the Windows codes CERT_E_EXPIRED (0x800B0101),
// CERT_E_CN_NO_MATCH (0x800B010F) and CERT_E_UNTRUSTEDROOT (0x800B0109).
INSTANTIATE_TEST_SUITE_P(
    Certificates, CertificateE2eTest,
    ::testing::Values(
        CertificateCase{"expired",
                        "VerifyCertificateChain Failed (F) - Error = -2146762495 more: SSL "
                        "Certificate is Expired."},
        CertificateCase{"wronghost",
                        "VerifyCertificateChain Failed (F) - Error = -2146762481 more: SSL "
                        "Certificate Common Name Does Not Match."},
        CertificateCase{"untrusted",
                        "VerifyCertificateChain Failed (F) - Error = -2146762487 more: SSL "
                        "Certificate - Untrusted Root"}),
    [](const auto& info) { return std::string(info.param.cert); });

TEST_F(ProcessorLinkE2eTest, StoppingTheHostInterfaceEndsALongWaitForTheReply) {
  peer_.SetControl({"reply=none"});
  StartInterfaces();
  auto terminal = Terminal();
  EXPECT_EQ(terminal->Command("request sale")["reply"], "ok");
  EXPECT_EQ(terminal->Command("read")["text"].rfind("Queued:", 0), 0u);
  // The sale must have reached the processor before the stop; otherwise the test would not show
  // that a wait for the reply is cut short.
  ASSERT_EQ(Requests(1).size(), 1u);
  host_.Stop();
  // Well before the 35 s reply budget: the shutdown ended the wait.
  PeerReply answer = terminal->Command("read wait=20");
  EXPECT_EQ(answer["code"], "004003");
  EXPECT_EQ(answer["text"], kTimeoutText);
}

// Leaves the host interface out at first, so the sale stays queued until the abort has joined it.
// With the usual start order the sale could be sent before the abort arrives.
TEST_F(ProcessorLinkE2eTest, AbortCancelsTheTerminalsQueuedRequest) {
  ASSERT_TRUE(reversals_.Start());
  StartClientServer();
  auto terminal = Terminal();
  EXPECT_EQ(terminal->Command("request sale")["reply"], "ok");
  EXPECT_EQ(terminal->Command("read")["text"].rfind("Queued:", 0), 0u);
  EXPECT_EQ(terminal->Command("request abort")["reply"], "ok");
  // Both are in the table before the host interface takes its first look.
  testing::WaitUntil([] { return GetTransactionQueue().Count() >= 2; });
  StartHostInterface();
  PeerReply answer = terminal->Command("read");
  EXPECT_EQ(answer["code"], "001010");
  EXPECT_EQ(answer["text"], "User Abort.");
  EXPECT_TRUE(Requests(0).empty());
}

// The same road over the dial line: the dial backup server, started after the host interface,
// and the modem and dial-up processor peer.
class DialE2eTest : public ProcessorLinkE2eTest {
 protected:
  DialE2eTest() : modem_(dir_.File("dial")) {}

  void SetUp() override {
    ProcessorLinkE2eTest::SetUp();
    ASSERT_EQ(modem_.port(), 1) << "the dial peer did not start";
    modem_.PointComPort();
  }

  // The dial server has to stop before the base class resets the shutdown event and stops the
  // services. The base repeats the first three stops, so these must tolerate a second call. The
  // empty times undo any shortened ones.
  void TearDown() override {
    server_.reset();
    host_.Stop();
    reversals_.Stop();
    dial_.Stop();
    DialBackupServer::SetTimesForTesting({});
    ProcessorLinkE2eTest::TearDown();
  }

  // Method "2" uses the dial line only; "1" tries IP first and falls back to dial. The client
  // server starts last, so no terminal can send a request before both links are up.
  void StartWithDial(const std::string& method) {
    UseParameters({{kParamTransportMethod, method},
                   {kParamModemComPort, "1"},
                   {kParamNoConnectOnStartup, "Y"}});
    ASSERT_TRUE(reversals_.Start());
    StartHostInterface();
    ASSERT_TRUE(dial_.Start(1)) << dial_.GetLastErrorText();
    StartClientServer();
  }

  testing::DialPeer modem_;
  DialBackupServer dial_;
};

TEST_F(DialE2eTest, ApprovedCreditSaleOverDialOnly) {
  modem_.SetControl({"reply=answer src:00 urc:A auth:DL1234 ref:004712"});
  StartWithDial("2");
  auto terminal = Terminal();
  PeerReply answer = Request(*terminal, "sale Purchase=12.34");
  EXPECT_EQ(answer["status"], "Approved");
  EXPECT_EQ(answer["text"], "APPROVED");
  EXPECT_EQ(answer["auth_code"], "DL1234");
  EXPECT_EQ(answer["decrypted"], "yes");
  auto frames = modem_.WaitFor("frame", 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].lrc_ok);
  // The same opening as in the sale over IP: the link changes, but this part of the host message
  // does not.
  EXPECT_EQ(frames[0].message.substr(0, 14), "7000Z01 N0NT13");
  EXPECT_NE(frames[0].message.find("1001"), std::string::npos);
  EXPECT_TRUE(Requests(0).empty()) << "nothing went over IP";
}

TEST_F(DialE2eTest, WithTheIpLinkDownTheSaleGoesOverDial) {
  // Both endpoints refuse, so neither the primary nor the secondary can take the sale.
  ReservedPort primary;
  ReservedPort secondary;
  UseProcessorEndpoints(primary.port(), secondary.port());
  modem_.SetControl({"reply=answer src:00 urc:A auth:DL5678"});
  StartWithDial("1");
  auto terminal = Terminal();
  PeerReply answer = Request(*terminal, "sale");
  EXPECT_EQ(answer["status"], "Approved");
  EXPECT_EQ(answer["auth_code"], "DL5678");
  EXPECT_EQ(modem_.WaitFor("frame", 1).size(), 1u);
}

TEST_F(DialE2eTest, NoReplyOverDialAnswersTheTerminalAndReversesOnAFreshCall) {
  DialBackupServer::SetTimesForTesting({.enq_ms = 300, .reply_ms = 500});
  modem_.SetControl({"reply=none", "reply=answer src:00 urc:A"});
  StartWithDial("2");
  auto terminal = Terminal();
  PeerReply answer = Request(*terminal, "sale");
  EXPECT_EQ(answer["code"], "004003");
  // The two spaces after "on" are part of the text that the terminal receives.
  EXPECT_EQ(answer["text"], "Timeout on  Response (Dial).");
  auto frames = modem_.WaitFor("frame", 2);
  ASSERT_EQ(frames.size(), 2u);
  // The reversal carries the sale's trace number and its own placeholder.
  EXPECT_EQ(frames[1].message.substr(12, 8), "30" + frames[0].message.substr(14, 6));
  EXPECT_NE(frames[1].message.find("1071"), std::string::npos);
  EXPECT_NE(Log().find("because HostTimeoutOnResponse"), std::string::npos);
  // The hangup shows that the unanswered call was ended, so the reversal went out on a new one.
  EXPECT_EQ(modem_.WaitFor("hangup", 1).size(), 1u);
}

}  // namespace
}  // namespace qvx

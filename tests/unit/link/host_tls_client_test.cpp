/*
 * Runs a real TLS client against a scripted local peer and checks three things: what the client
 * reports, what the peer received and what reached the log. A test sets the peer's behaviour and
 * the settings first, then connects, builds a request and exchanges it, since the handshake
 * already depends on both. The client's error code, text, reason and sent flag are read after the
 * failing call, while the peer's log shows whether a request arrived, whether the session was
 * resumed and how it closed. The security provider and the settings are shared by the whole
 * process, so the fixture sets them up and restores them around each test.
 */
#include "link/host_tls_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "link/certificate_check.h"
#include "processor_fixture.h"

namespace qvx {
namespace {

using testing::ProcessorFixture;

// A host message of `size` characters.
std::string Message(size_t size) {
  std::string message;
  // The letters run through the alphabet and start again after Z, so a lost or shifted piece
  // changes the text; a message of 100 ends at i = 99, 99 % 26 = 21, which is 'V'.
  for (size_t i = 0; i < size; ++i) message.push_back(static_cast<char>('A' + i % 26));
  return message;
}

// Tests that need another host name than localhost call the client's own Connect instead of this
// helper.
class HostTlsClientTest : public ProcessorFixture {
 protected:
  // Connects a fresh client to the peer by the name its valid certificate carries.
  bool Connect(HostTlsClient& client) { return client.Connect("localhost", peer_.port(), 3000); }
};

TEST_F(HostTlsClientTest, ExchangeFramesTheRequestAndReturnsThePayloadOfTheReply) {
  peer_.SetControl({"reply=answer src:00 urc:A auth:123456 ref:654321"});
  HostTlsClient client(provider_.GetCredentials());
  ASSERT_TRUE(Connect(client)) << client.GetErrorText();
  std::string message = Message(100);
  ASSERT_TRUE(client.BuildRequest(message));
  ASSERT_TRUE(client.Exchange()) << client.GetErrorText();
  // The flag is down again once the reply has been taken in; it stays up when the reply fails, as
  // ReplyFaultTest checks.
  EXPECT_FALSE(client.IsRequestSent());
  std::string payload = client.GetPayload();
  ASSERT_EQ(payload.size(), 140u);
  // The peer's settings come back in fixed places: R, src 00, two blanks, ref 654321, urc A and
  // auth 123456, 18 characters in all.
  EXPECT_EQ(payload.substr(0, 18), "R00  654321A123456");

  // The peer writes its log on its own time, so the test waits for the entry, and checks the count
  // before it indexes.
  auto log = peer_.WaitForReceived(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].request);
  EXPECT_TRUE(log[0].length_ok);
  // The first two bytes, 0x0084, are 132: the 32 bytes of this header plus the 100 of the message.
  // The explicit length 32 is needed because the header holds zero bytes, at which a plain C
  // string would end. The literal is split before 2448 because those digits would otherwise be
  // read as part of the escape \x02.
  EXPECT_EQ(log[0].header, std::string("\x00\x84\x00\x00RH\x00\x02 \x00\x00\x00\x00\x00\x00\x02"
                                       "2448\0\0\0\0\0\0\0\0\0\0\0\0",
                                       32));
  EXPECT_EQ(log[0].message, message);
}

TEST_F(HostTlsClientTest, SecondConnectionToTheSameEndpointResumesTheSession) {
  for (int i = 0; i < 2; ++i) {
    // The client is destroyed at the end of each round, so the session that the second round
    // resumes has to be kept outside the client object.
    HostTlsClient client(provider_.GetCredentials());
    ASSERT_TRUE(Connect(client)) << client.GetErrorText();
    ASSERT_TRUE(client.BuildRequest(Message(40)));
    ASSERT_TRUE(client.Exchange()) << client.GetErrorText();
  }
  auto log = peer_.WaitForReceived(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].resumed);
  EXPECT_TRUE(log[1].resumed);
}

// What follows a refused certificate's text for the operator.
enum class Advice { kNone, kAddTheCa, kSetTheHost };

struct CertificateCase {
  // Goes to the peer as its cert= setting and also names the test, so it may hold only letters,
  // digits and underscores.
  const char* cert;
  int32_t code;
  const char* text;
  Advice advice;
};

// The reason that names the trust store used (the system's and `ca_file`) and the setting to
// change.
std::string AdviceText(Advice advice, const std::string& ca_file) {
  const std::string store =
      "the system's trust store and the CA file " + ca_file + " (Processor.CaFile)";
  switch (advice) {
    case Advice::kNone:
      return "";
    case Advice::kAddTheCa:
      return "it was checked against " + store +
             ", and neither holds the CA that issued it: add that CA's certificate to " + ca_file +
             ", or name a file that holds it in Processor.CaFile";
    case Advice::kSetTheHost:
      return "it is trusted through " + store +
             ", but does not name the host localhost: set Processor.PrimaryHost or "
             "Processor.SecondaryHost to a name that it holds";
  }
  // Reached only with a value outside the enum; the switch covers the three that exist.
  return "?";
}

class CertificateFailureTest : public HostTlsClientTest,
                               public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(CertificateFailureTest, ConnectFailsWithThePolicyErrorAndLogsIt) {
  const CertificateCase& c = GetParam();
  peer_.SetControl({std::string("cert=") + c.cert});
  HostTlsClient client(provider_.GetCredentials());
  EXPECT_FALSE(Connect(client));
  EXPECT_EQ(client.GetErrorCode(), c.code);
  std::string text =
      "VerifyCertificateChain Failed (F) - Error = " + std::to_string(c.code) + " more: " + c.text;
  EXPECT_EQ(client.GetErrorText(), text);
  const std::string advice = AdviceText(c.advice, peer_.ca_file());
  EXPECT_EQ(client.GetErrorReason(), advice);
  // No blank stands between the bracket and the text. For Advice::kNone the advice is empty, so
  // the searched string ends in a single blank.
  EXPECT_NE(LogText().find("VerifyServerCertificate - Failed - [" + std::to_string(c.code) + "]" +
                           text + " " + advice),
            std::string::npos);
  // The session was closed with a notification before any request.
  auto log = peer_.WaitForReceived(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].request);
  EXPECT_TRUE(log[0].notified);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, CertificateFailureTest,
    ::testing::Values(
        CertificateCase{"expired", CERT_E_EXPIRED, "SSL Certificate is Expired.", Advice::kNone},
        CertificateCase{"wronghost", CERT_E_CN_NO_MATCH,
                        "SSL Certificate Common Name Does Not Match.", Advice::kSetTheHost},
        CertificateCase{"untrusted", CERT_E_UNTRUSTEDROOT, "SSL Certificate - Untrusted Root",
                        Advice::kAddTheCa}),
    [](const auto& info) { return std::string(info.param.cert); });

// Workers check certificates at the same moment against the one shared trust store.
TEST_F(HostTlsClientTest, ChecksOnManyThreadsAtOnceShareTheTrustStore) {
  constexpr int kClients = 8;
  // The count must equal the number of threads, or they would wait forever. Each thread builds its
  // client before it arrives, so that the connections start together.
  std::latch start(kClients);
  // Sized in advance so that each thread writes only its own element and no lock is needed; the
  // vector is read after the joins.
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      HostTlsClient client(provider_.GetCredentials());
      start.arrive_and_wait();
      if (!Connect(client)) failures[i] = client.GetErrorText();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>(kClients));
}

TEST_F(HostTlsClientTest, CertificateFromACaOutsideTheTrustStoreIsUntrusted) {
  // The provider is already running here, so the expected refusal also shows that a changed CA
  // file counts without a restart.
  UseCaFile("");
  HostTlsClient client(provider_.GetCredentials());
  EXPECT_FALSE(Connect(client));
  EXPECT_EQ(client.GetErrorCode(), CERT_E_UNTRUSTEDROOT);
  EXPECT_EQ(client.GetErrorReason(),
            "it was checked against the system's trust store alone (Processor.CaFile is empty), "
            "which does not hold the CA that issued it: name a file that holds that CA's "
            "certificate in Processor.CaFile");
}

// A resumed connection skips the chain walk only for the certificates and the trust store that a
// full check passed with.
TEST_F(HostTlsClientTest, ChangedCertificateOrTrustStoreIsCheckedInFullAfterAResumedSession) {
  struct Case {
    const char* name;
    std::function<void()> change;
    int32_t code;
    // True for the changed trust store: the handshake itself may resume and the connection must
    // still be refused.
    bool resumed;  // the server took up the session that the client offered
  };
  const Case cases[] = {
      // The new certificate comes with a full handshake, as the session is unknown to it.
      {"certificate", [this] { peer_.SetControl({"cert=wronghost"}); }, CERT_E_CN_NO_MATCH, false},
      {"trust store", [] { UseCaFile(""); }, CERT_E_UNTRUSTEDROOT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case changed, so that the first connection of each case passes the
    // full check.
    peer_.SetControl({"cert=valid"});
    UseCaFile(peer_.ca_file());
    // Each case adds two log entries, the accepted connection and the refused one. With seen at 0
    // the test waits for two entries and looks at log[1], the refused one.
    size_t seen = peer_.ReceivedLog().size();
    {
      HostTlsClient client(provider_.GetCredentials());
      ASSERT_TRUE(Connect(client)) << client.GetErrorText();
    }
    c.change();
    HostTlsClient client(provider_.GetCredentials());
    EXPECT_FALSE(Connect(client));
    EXPECT_EQ(client.GetErrorCode(), c.code);
    auto log = peer_.WaitForReceived(seen + 2);
    ASSERT_EQ(log.size(), seen + 2);
    EXPECT_EQ(log[seen + 1].resumed, c.resumed);
  }
}

// A CA file that is there but cannot be read stops the start; one that is missing may come later.
TEST_F(HostTlsClientTest, CaFileThatCannotBeReadStopsTheStartOfTheProvider) {
  // SetUp has already started the provider, so it is unloaded first to make Start read the CA file
  // setting afresh.
  provider_.Unload();
  UseCaFile(dir_.path());
  EXPECT_FALSE(provider_.Start());
  EXPECT_EQ(provider_.GetFileError(), "CA file " + dir_.path() + " cannot be read: Is a directory");
  UseCaFile(dir_.File("missing.pem"));
  EXPECT_TRUE(provider_.Start());
  EXPECT_EQ(provider_.GetFileError(), "");
}

TEST_F(HostTlsClientTest, UnreadableCaFileFailsTheChainBuild) {
  // A missing file does not stop the provider's start, so its absence shows up here, when a
  // certificate has to be checked.
  UseCaFile(dir_.File("missing.pem"));
  HostTlsClient client(provider_.GetCredentials());
  EXPECT_FALSE(Connect(client));
  EXPECT_EQ(client.GetErrorCode(), kLinkCertificateFailed);
  // Searching backwards from position 0 can match only at the start, so this compares the prefix
  // and leaves the rest of the text open.
  EXPECT_EQ(client.GetErrorText().rfind("CertGetCertificateChain Failed (D) Errod ", 0), 0u);
}

TEST_F(HostTlsClientTest, ServerNamedByItsAddressMatchesTheAddressInItsCertificate) {
  HostTlsClient client(provider_.GetCredentials());
  EXPECT_TRUE(client.Connect("127.0.0.1", peer_.port(), 3000)) << client.GetErrorText();
}

TEST_F(HostTlsClientTest, WithoutVerifySslCertificateAnyCertificateIsAccepted) {
  // The same expired certificate is refused in CertificateFailureTest, where SetUp's Y is in
  // force; SetUp sets Y again for the next test.
  testing::SetLiveParameters({{kParamVerifySslCertificate, "N"}});
  peer_.SetControl({"cert=expired"});
  HostTlsClient client(provider_.GetCredentials());
  EXPECT_TRUE(Connect(client)) << client.GetErrorText();
}

TEST_F(HostTlsClientTest, ServerThatClosesDuringTheHandshake) {
  peer_.SetControl({"handshake=close"});
  HostTlsClient client(provider_.GetCredentials());
  EXPECT_FALSE(Connect(client));
  EXPECT_EQ(client.GetErrorCode(), kLinkServerDisconnected);
  EXPECT_EQ(client.GetErrorText(), "Server disconnected unexpectedly.");
}

TEST_F(HostTlsClientTest, MessageLongerThanOneRecordIsRefusedBeforeAnythingIsSent) {
  HostTlsClient client(provider_.GetCredentials());
  ASSERT_TRUE(Connect(client));
  // A TLS record carries at most 16384 bytes of plain text, so 17000 cannot fit in one.
  // BuildRequest still accepts the message; the limit is applied in Exchange.
  ASSERT_TRUE(client.BuildRequest(Message(17000)));
  EXPECT_FALSE(client.Exchange());
  EXPECT_EQ(client.GetErrorCode(), kLinkMessageTooLarge);
  EXPECT_EQ(client.GetErrorText(), "Message too large to Send!.");
  EXPECT_FALSE(client.IsRequestSent());
  // The refusal leaves the connection open, so the client must close it before the peer can log
  // the notification.
  client.Disconnect();
  auto log = peer_.WaitForReceived(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].request);
  EXPECT_TRUE(log[0].notified);
}

TEST_F(HostTlsClientTest, ReplySplitOverRecordsIsJoinedAndZeroBytesBecomeBlanks) {
  // The records arrive one at a time, then all in one read.
  for (const char* control : {"reply=answer src:00 records:4 zero:3",
                              "reply=answer src:00 records:4 together:1 zero:3"}) {
    SCOPED_TRACE(control);
    peer_.SetControl({control});
    HostTlsClient client(provider_.GetCredentials());
    ASSERT_TRUE(Connect(client));
    ASSERT_TRUE(client.BuildRequest(Message(60)));
    ASSERT_TRUE(client.Exchange()) << client.GetErrorText();
    std::string payload = client.GetPayload();
    // The same length as an unsplit reply: the zero bytes are replaced in place, neither dropped
    // nor added.
    ASSERT_EQ(payload.size(), 140u);
    EXPECT_EQ(payload.substr(0, 5), "R00  ");
    EXPECT_EQ(payload.find('\0'), std::string::npos);
  }
}

struct ReplyFault {
  const char* name;
  const char* control;
  int32_t code;
  const char* text;
};

class ReplyFaultTest : public HostTlsClientTest,
                       public ::testing::WithParamInterface<ReplyFault> {};

TEST_P(ReplyFaultTest, ExchangeFailsWithTheRequestMarkedAsSent) {
  const ReplyFault& fault = GetParam();
  // Shortens the wait so that the timeout cases end soon. The budget is static and outlives the
  // client, so TearDown sets it back to 0.
  HostTlsClient::SetReplyBudgetForTesting(500);
  peer_.SetControl({std::string("reply=") + fault.control});
  HostTlsClient client(provider_.GetCredentials());
  ASSERT_TRUE(Connect(client));
  ASSERT_TRUE(client.BuildRequest(Message(60)));
  EXPECT_FALSE(client.Exchange());
  // Once the request is out, a failed reply leaves open whether the host acted on it, and the flag
  // tells the caller so.
  EXPECT_TRUE(client.IsRequestSent());
  // The code alone does not show failure: for CloseNotification and HeaderOnly it is kLinkNoError
  // although Exchange returned false.
  EXPECT_EQ(client.GetErrorCode(), fault.code);
  EXPECT_EQ(client.GetErrorText(), fault.text);
  EXPECT_EQ(client.GetPayload(), "");
}

constexpr const char* kTimeoutText =
    "Timeout Waiting for Verifiable Packet from Host (ReceiveAndDecrypt)";

// A close between two records looks like a reply that is still incomplete and runs into the
// timeout, whereas a close inside a record is reported as a disconnect. The missing and extra
// cases both time out because the length has to match exactly: five bytes short or five over never
// does.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReplyFaultTest,
    ::testing::Values(
        ReplyFault{"NoReply", "none", kLinkReceiveTimeout, kTimeoutText},
        // Longer than announced: never exactly complete.
        ReplyFault{"LongerThanAnnounced", "answer extra:5", kLinkReceiveTimeout, kTimeoutText},
        ReplyFault{"ShorterThanAnnounced", "answer missing:5", kLinkReceiveTimeout, kTimeoutText},
        ReplyFault{"ClosedBetweenRecords", "close_between", kLinkReceiveTimeout, kTimeoutText},
        ReplyFault{"ClosedInsideARecord", "close_inside", kLinkReceiveFailed,
                   "Host unexpectedly disconnected.(ReceiveAndDecrypt)"},
        // The end of the session leaves the code as it was.
        ReplyFault{"CloseNotification", "close_notify", kLinkNoError,
                   "Host Signaled End of Session. (ReceiveAndDecrypt)"},
        // A reply of no more than its header carries no payload.
        ReplyFault{"HeaderOnly", "answer payload:", kLinkNoError, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvx

/*
 * Runs the TLS stream client against a scripted peer and checks its results, error texts and error
 * codes. A test that needs special behaviour sets the peer's control before it connects, then
 * sends a request and receives. Text and code are separate: several failures set a text and leave
 * the code at kLinkNoError, so the code alone does not tell that something failed.
 */
#include "download/tls_stream_client.h"

#include <gtest/gtest.h>

#include <string>

#include "link/certificate_check.h"
#include "unit/link/processor_fixture.h"

namespace qvx {
namespace {

// The stream client against the processor host peer, which answers once it has read a message
// that announces its own length in its first two bytes.
class TlsStreamClientTest : public testing::ProcessorFixture {
 protected:
  bool Connect(TlsStreamClient& client) { return client.Connect("localhost", peer_.port(), 3000); }

  // A message of `size` bytes that the peer takes as a request.
  static std::string Request(size_t size) {
    std::string message(size, 'A');
    // Big-endian length of the whole message, these two bytes included: 64 gives 00 40 and 16384
    // gives 40 00 in hex. The size must be at least 2.
    message[0] = static_cast<char>(size >> 8);
    message[1] = static_cast<char>(size & 0xFF);
    return message;
  }

  static bool Send(TlsStreamClient& client, const std::string& message) {
    return client.EncryptSend(message.data(), message.size());
  }
};

TEST_F(TlsStreamClientTest, RecordsThatArriveTogetherAreAllDecryptedInOneCall) {
  peer_.SetControl({"reply=answer src:00 records:4 together:1"});
  TlsStreamClient client(provider_.GetCredentials());
  ASSERT_TRUE(Connect(client)) << client.GetErrorText();
  ASSERT_TRUE(Send(client, Request(64)));
  std::string text = "kept";
  size_t appended = 0;
  ASSERT_EQ(client.ReceiveAndDecrypt(appended, text, 5000), TlsReceiveResult::kData)
      << client.GetErrorText();
  EXPECT_EQ(appended, 32u + 140u);
  // New bytes are appended: the 4 characters already there stay in front, and `appended` counts
  // the 172 new ones without them.
  EXPECT_EQ(text.size(), 4u + 32u + 140u);
  EXPECT_EQ(text.substr(0, 4), "kept");
  EXPECT_EQ(text.substr(4 + 32, 3), "R00");
}

struct ReceiveFault {
  const char* name;
  const char* control;
  TlsReceiveResult result;
  const char* text;
};

class ReceiveFaultTest : public TlsStreamClientTest,
                         public ::testing::WithParamInterface<ReceiveFault> {};

TEST_P(ReceiveFaultTest, EndsWithItsResultAndTextAndKeepsTheCode) {
  const ReceiveFault& fault = GetParam();
  peer_.SetControl({std::string("reply=") + fault.control});
  TlsStreamClient client(provider_.GetCredentials());
  ASSERT_TRUE(Connect(client)) << client.GetErrorText();
  ASSERT_TRUE(Send(client, Request(64)));
  std::string text;
  size_t appended = 0;
  // The limit is short because the silent case has to wait it out.
  EXPECT_EQ(client.ReceiveAndDecrypt(appended, text, 300), fault.result);
  EXPECT_EQ(client.GetErrorText(), fault.text);
  EXPECT_EQ(client.GetErrorCode(), kLinkNoError);
  // Nothing is delivered in these cases; a part of a record is not handed over either.
  EXPECT_EQ(text, "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReceiveFaultTest,
    ::testing::Values(
        ReceiveFault{"Silence", "none", TlsReceiveResult::kTimeout,
                     "Timeout Waiting for Verifiable Packet from server  (ReceiveAndDecrypt)"},
        // Part of a record and then nothing: not a time-out.
        ReceiveFault{"ClosedInsideARecord", "close_inside", TlsReceiveResult::kSocketError,
                     "Server unexpectedly disconnected.(ReceiveAndDecrypt)"},
        ReceiveFault{"CloseNotification", "close_notify", TlsReceiveResult::kEndOfSession,
                     "Server Signaled End of Session. (ReceiveAndDecrypt)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsStreamClientTest, CertificateIsCheckedWhateverTheMerchantParametersSay) {
  // "N" does not switch off the check in this client: the expired certificate still ends the
  // connection, before a request is sent.
  testing::SetLiveParameters({{kParamVerifySslCertificate, "N"}});
  peer_.SetControl({"cert=expired"});
  TlsStreamClient client(provider_.GetCredentials());
  EXPECT_FALSE(Connect(client));
  EXPECT_EQ(client.GetErrorCode(), CERT_E_EXPIRED);
  EXPECT_EQ(client.GetErrorText(),
            "VerifyCertificateChain Failed (F) - Error = " + std::to_string(CERT_E_EXPIRED) +
                " more: SSL Certificate is Expired.");
  auto log = peer_.WaitForReceived(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].request);
  EXPECT_TRUE(log[0].notified);
}

TEST_F(TlsStreamClientTest, ServerThatClosesDuringTheHandshakeLeavesTheCode) {
  peer_.SetControl({"handshake=close"});
  TlsStreamClient client(provider_.GetCredentials());
  EXPECT_FALSE(Connect(client));
  EXPECT_EQ(client.GetErrorText(), "Server disconnected unexpectedly.");
  EXPECT_EQ(client.GetErrorCode(), kLinkNoError);
}

TEST_F(TlsStreamClientTest, MessageOfTheMaximumSizeIsSentOneByteMoreIsRefused) {
  TlsStreamClient client(provider_.GetCredentials());
  ASSERT_TRUE(Connect(client)) << client.GetErrorText();
  // Tried before the good send on the same connection, so it also shows that a refusal leaves the
  // connection usable. The log later holds one message, so the refused one did not reach the peer
  // as a request.
  EXPECT_FALSE(Send(client, Request(16385)));
  EXPECT_EQ(client.GetErrorCode(), kLinkMessageTooLarge);
  EXPECT_EQ(client.GetErrorText(), "Message too large to Send!.");
  // 16384 bytes is the most plaintext that one TLS record may hold.
  ASSERT_TRUE(Send(client, Request(16384))) << client.GetErrorText();
  auto log = peer_.WaitForReceived(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].request);
  EXPECT_TRUE(log[0].length_ok);
  // The peer logs 32 bytes less than was sent, here 16352.
  EXPECT_EQ(log[0].message.size(), 16384u - 32u);
}

}  // namespace
}  // namespace qvx

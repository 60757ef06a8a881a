/*
 * Checks that an exchange fills the dial tokens of a host request, sends it over an already
 * connected client, turns the reply or the client's error into a result, and closes the connection
 * either way. The fixture connects before each test, and a failed connect in SetUp keeps the test
 * body from running.
 */
#include "link/host_ip_exchange.h"

#include <gtest/gtest.h>

#include "processor_fixture.h"

namespace qvx {
namespace {

using testing::ProcessorFixture;

TEST(FillIpPlaceholdersTest, DialAndDialReversalTokensTakeTheirIpValues) {
  // Matching is case-sensitive: both "dial" become 0000, "dIAl" becomes 0070 and "DIAL" stays.
  EXPECT_EQ(FillIpPlaceholders("AdialBdialCdIAlDDIALE"), "A0000B0000C0070DDIALE");
  EXPECT_EQ(FillIpPlaceholders("no tokens"), "no tokens");
}

class HostIpExchangeTest : public ProcessorFixture {
 protected:
  void SetUp() override {
    ProcessorFixture::SetUp();
    ASSERT_TRUE(client_.Connect("localhost", peer_.port(), 3000)) << client_.GetErrorText();
    transaction_.HostResult.HostRequest = "Z01 dial message dIAl";
  }

  HostTlsClient client_{provider_.GetCredentials()};
  Transaction transaction_;
};

TEST_F(HostIpExchangeTest, ReplyPayloadIsTheResultAndTheConnectionIsClosed) {
  peer_.SetControl({"reply=answer src:00 urc:A auth:777777"});
  HostIpExchange exchange;
  ASSERT_TRUE(exchange.Exchange(client_, transaction_));
  HostIpResult result = exchange.GetResult();
  EXPECT_EQ(result.response_text.substr(0, 18), "R00  000000A777777");
  EXPECT_EQ(result.error_code, -1);
  EXPECT_FALSE(client_.IsConnected());
  // The tokens are filled in a copy: the transaction keeps them while the peer receives 0000 and
  // 0070.
  EXPECT_EQ(transaction_.HostResult.HostRequest, "Z01 dial message dIAl");
  auto log = peer_.WaitForReceived(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].message, "Z01 0000 message 0070");
}

TEST_F(HostIpExchangeTest, FailureCarriesTheClientsErrorAndClosesTheConnection) {
  HostTlsClient::SetReplyBudgetForTesting(200);
  peer_.SetControl({"reply=none"});
  HostIpExchange exchange;
  EXPECT_FALSE(exchange.Exchange(client_, transaction_));
  HostIpResult result = exchange.GetResult();
  EXPECT_EQ(result.response_text, "");
  EXPECT_EQ(result.error_code, kLinkReceiveTimeout);
  EXPECT_EQ(result.error_text,
            "Timeout Waiting for Verifiable Packet from Host (ReceiveAndDecrypt)");
  // The request went out before the timeout, so the flag outlives the closed connection.
  EXPECT_TRUE(client_.IsRequestSent());
  EXPECT_FALSE(client_.IsConnected());
}

}  // namespace
}  // namespace qvx

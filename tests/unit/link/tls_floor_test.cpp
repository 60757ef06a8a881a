// The TLS floor of the processor link under a system OpenSSL policy that allows TLS 1.0 and 1.1
// (permissive_openssl.cnf, named by OPENSSL_CONF for this test binary): a processor that speaks
// only an older version is refused, one that speaks TLS 1.2 is served.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "link/host_tls_client.h"
#include "processor_fixture.h"

namespace qvx {
namespace {

using testing::ProcessorFixture;

class TlsFloorTest : public ProcessorFixture {};

TEST_F(TlsFloorTest, TheSystemPolicyOfThisTestAllowsTls10) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context), TLS1_VERSION);
  EXPECT_EQ(SSL_CTX_get_security_level(context), 0);
  SSL_CTX_free(context);
}

struct VersionCase {
  const char* name;
  const char* control;  // the peer's tls= setting
  bool served;
};

class TlsVersionTest : public TlsFloorTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(TlsVersionTest, OnlyTls12IsServed) {
  const VersionCase& c = GetParam();
  peer_.SetControl({std::string("tls=") + c.control});
  HostTlsClient client(provider_.GetCredentials());
  const bool connected = client.Connect("localhost", peer_.port(), 3000);
  EXPECT_EQ(connected, c.served) << client.GetErrorText();
  if (c.served) {
    ASSERT_TRUE(client.BuildRequest(std::string(40, 'A')));
    EXPECT_TRUE(client.Exchange()) << client.GetErrorText();
    EXPECT_EQ(peer_.WaitForReceived(1).size(), 1u);
  } else {
    EXPECT_EQ(client.GetErrorCode(), kLinkHandshakeFailed);
    EXPECT_TRUE(peer_.ReceivedLog().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest,
                         ::testing::Values(VersionCase{"Tls10", "1.0", false},
                                           VersionCase{"Tls11", "1.1", false},
                                           VersionCase{"Tls12", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvx

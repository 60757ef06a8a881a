#include "link/certificate_check.h"

#include <gtest/gtest.h>

namespace qvx {
namespace {

// Every error that the policy reports reads as the operator sees it: four in words, the others by
// their platform names, and those without a text of their own as unknown.
TEST(CertErrorTextTest, PolicyErrorsReadAsTheOperatorSeesThem) {
  const struct {
    int32_t error;
    const char* text;
  } cases[] = {
      {CERT_E_EXPIRED, "SSL Certificate is Expired."},
      {CERT_E_UNTRUSTEDROOT, "SSL Certificate - Untrusted Root"},
      {CERT_E_REVOKED, "SSL Certificate Has Been Revoked."},
      {CERT_E_CN_NO_MATCH, "SSL Certificate Common Name Does Not Match."},
      {CERT_E_CHAINING, "CERT_E_CHAINING"},
      {CERT_E_WRONG_USAGE, "CERT_E_WRONG_USAGE"},
      {CERT_E_MALFORMED, "CERT_E_MALFORMED"},
      {CERT_E_CRITICAL, "CERT_E_CRITICAL"},
      {TRUST_E_FAIL, "TRUST_E_FAIL"},
      {TRUST_E_EXPLICIT_DISTRUST, "CERT_E_UNKNOWN"},
      {TRUST_E_BASIC_CONSTRAINTS, "CERT_E_UNKNOWN"},
      {TRUST_E_CERT_SIGNATURE, "CERT_E_UNKNOWN"},
      {0, "CERT_E_UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(CertErrorText(c.error), c.text) << c.error;
}

}  // namespace
}  // namespace qvx

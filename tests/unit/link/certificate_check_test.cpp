#include "link/certificate_check.h"

#include <gtest/gtest.h>

namespace qvx {
namespace {

TEST(CertErrorTextTest, EveryValueFromExpiredToWrongUsageHasItsText) {
  const char* texts[] = {
      "SSL Certificate is Expired.",
      "CERT_E_VALIDITYPERIODNESTING",
      "CERT_E_ROLE",
      "CERT_E_PATHLENCONST",
      "CERT_E_CRITICAL",
      "CERT_E_PURPOSE",
      "CERT_E_ISSUERCHAINING",
      "CERT_E_MALFORMED",
      "SSL Certificate - Untrusted Root",
      "CERT_E_CHAINING",
      "TRUST_E_FAIL",
      "SSL Certificate Has Been Revoked.",
      "CERT_E_UNTRUSTEDTESTROOT",
      "CERT_E_REVOCATION_FAILURE",
      "SSL Certificate Common Name Does Not Match.",
      "CERT_E_WRONG_USAGE",
  };
  for (int32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(CertErrorText(CERT_E_EXPIRED + i), texts[i]) << i;
  }
  EXPECT_EQ(CERT_E_EXPIRED + 15, CERT_E_WRONG_USAGE);
  EXPECT_EQ(CERT_E_EXPIRED, -2146762495);
}

TEST(CertErrorTextTest, ValuesOutsideTheRangeAreUnknown) {
  for (int32_t error : {0, CERT_E_EXPIRED - 1, CERT_E_WRONG_USAGE + 1, TRUST_E_CERT_SIGNATURE}) {
    EXPECT_EQ(CertErrorText(error), "CERT_E_UNKNOWN") << error;
  }
}

}  // namespace
}  // namespace qvx

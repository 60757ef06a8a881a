// Checking a server certificate the way the platform's SSL chain policy does: the chain is built
// against the system trust store plus an optional CA file for server authentication, and the
// policy then names the first problem as a CERT_E_ value, the host name last. CertErrorText gives
// the texts of those values. The trust store is loaded once and shared, and the checks that
// passed are remembered for resumed sessions; any thread may run a check, each with its own
// CertificateChain.
#pragma once

#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/security_context.h"

namespace qvx {

inline constexpr int32_t CERT_E_EXPIRED = static_cast<int32_t>(0x800B0101);
inline constexpr int32_t CERT_E_VALIDITYPERIODNESTING = static_cast<int32_t>(0x800B0102);
inline constexpr int32_t CERT_E_ROLE = static_cast<int32_t>(0x800B0103);
inline constexpr int32_t CERT_E_PATHLENCONST = static_cast<int32_t>(0x800B0104);
inline constexpr int32_t CERT_E_CRITICAL = static_cast<int32_t>(0x800B0105);
inline constexpr int32_t CERT_E_PURPOSE = static_cast<int32_t>(0x800B0106);
inline constexpr int32_t CERT_E_ISSUERCHAINING = static_cast<int32_t>(0x800B0107);
inline constexpr int32_t CERT_E_MALFORMED = static_cast<int32_t>(0x800B0108);
inline constexpr int32_t CERT_E_UNTRUSTEDROOT = static_cast<int32_t>(0x800B0109);
inline constexpr int32_t CERT_E_CHAINING = static_cast<int32_t>(0x800B010A);
inline constexpr int32_t TRUST_E_FAIL = static_cast<int32_t>(0x800B010B);
inline constexpr int32_t CERT_E_REVOKED = static_cast<int32_t>(0x800B010C);
inline constexpr int32_t CERT_E_UNTRUSTEDTESTROOT = static_cast<int32_t>(0x800B010D);
inline constexpr int32_t CERT_E_REVOCATION_FAILURE = static_cast<int32_t>(0x800B010E);
inline constexpr int32_t CERT_E_CN_NO_MATCH = static_cast<int32_t>(0x800B010F);
inline constexpr int32_t CERT_E_WRONG_USAGE = static_cast<int32_t>(0x800B0110);
inline constexpr int32_t TRUST_E_EXPLICIT_DISTRUST = static_cast<int32_t>(0x800B0111);
inline constexpr int32_t TRUST_E_CERT_SIGNATURE = static_cast<int32_t>(0x80096004);
inline constexpr int32_t TRUST_E_BASIC_CONSTRAINTS = static_cast<int32_t>(0x80096019);

// The sentence or the platform name of a certificate error; "CERT_E_UNKNOWN" for other values.
std::string CertErrorText(int32_t error);

class CertificateChain {
 public:
  CertificateChain() = default;
  CertificateChain(const CertificateChain&) = delete;
  CertificateChain& operator=(const CertificateChain&) = delete;

  // Sets up the chain of `certificate` for server authentication, with the certificates the
  // server sent as extra store. False when the chain engine could not be set up (`error`: the
  // OpenSSL error, for instance of an unreadable CA file). `certificate` must outlive the chain.
  bool Build(const ServerCertificate& certificate, const std::string& ca_file, int32_t& error);
  // The SSL policy for `server_name`: `policy_error` is 0 when the chain leads to a trusted root
  // and the certificate names the server, else the CERT_E_ value of the first problem. False
  // when the check itself could not run (`error`: the OpenSSL error). A check that passes is
  // remembered: for at most an hour, and never past the expiry of a certificate the server sent.
  bool VerifySslPolicy(const std::string& server_name, int32_t& policy_error, int32_t& error);
  // A check of these very certificates for `server_name` against the same trust store passed
  // and is still remembered. After Build.
  bool PassedBefore(const std::string& server_name) const;

  // How long a passed check is remembered at most.
  static constexpr std::chrono::hours kRememberPassed{1};

 private:
  // What a passed check is remembered by: the name, the trust store and the certificates.
  std::string CheckKey(const std::string& server_name) const;

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store_{nullptr, &X509_STORE_free};
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> store_context_{
      nullptr, &X509_STORE_CTX_free};
  uint64_t store_generation_ = 0;  // which loading of the trust store store_ is
  X509* certificate_ = nullptr;
  STACK_OF(X509) * others_ = nullptr;
  std::vector<int> problems_;  // X509_V_ERR_ values met while verifying
};

}  // namespace qvx

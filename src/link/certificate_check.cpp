/*
 * Checks a server's certificate chain with OpenSSL and reports the outcome as one policy error
 * code. Build must come first: it takes a shared trust store from the cache and prepares a context
 * whose callback collects every problem. VerifySslPolicy then picks the problem to report,
 * compares the server name, and remembers a pass for a limited time. PassedBefore looks up such a
 * pass under the same key, so that a repeated check can be answered without verifying again. The
 * store cache and the list of passes are shared by the whole process, each behind its own mutex.
 */
#include "link/certificate_check.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace qvx {
namespace {

// Slot of a store context that points at the problems list of its CertificateChain.
int ProblemsIndex() {
  // The slot number is valid process-wide and must be requested once; a static local is
  // initialized a single time even when several threads arrive together.
  static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Verification goes on past every problem so that the policy can pick the one to report.
int RecordEveryProblem(int ok, X509_STORE_CTX* store_context) {
  if (ok == 0) {
    auto* problems =
        static_cast<std::vector<int>*>(X509_STORE_CTX_get_ex_data(store_context, ProblemsIndex()));
    problems->push_back(X509_STORE_CTX_get_error(store_context));
  }
  // Returning 1 tells OpenSSL to carry on, so its own verdict no longer shows a bad chain. The
  // problems list is then the only record of what failed.
  return 1;
}

// The policy's error for one OpenSSL problem.
int32_t PolicyError(int problem) {
  // Each code returned here must also stand in kPolicyOrder: VerifySslPolicy looks only for codes
  // in that list, so one missing from it would let the chain pass. The default covers unlisted
  // problems in the same way.
  switch (problem) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CERT_E_CHAINING;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return CERT_E_EXPIRED;
    case X509_V_ERR_INVALID_PURPOSE:
      return CERT_E_WRONG_USAGE;
    case X509_V_ERR_CERT_REVOKED:
      return CERT_E_REVOKED;
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return CERT_E_MALFORMED;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return CERT_E_CRITICAL;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return TRUST_E_BASIC_CONSTRAINTS;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return TRUST_E_CERT_SIGNATURE;
    case X509_V_ERR_CERT_REJECTED:
      return TRUST_E_EXPLICIT_DISTRUST;
    default:
      return TRUST_E_FAIL;
  }
}

// The order in which the policy reports the chain's problems.
constexpr int32_t kPolicyOrder[] = {
    CERT_E_UNTRUSTEDROOT,   CERT_E_CHAINING,           CERT_E_EXPIRED,  CERT_E_WRONG_USAGE,
    CERT_E_REVOKED,         CERT_E_MALFORMED,          CERT_E_CRITICAL, TRUST_E_BASIC_CONSTRAINTS,
    TRUST_E_CERT_SIGNATURE, TRUST_E_EXPLICIT_DISTRUST, TRUST_E_FAIL,
};

bool NamesServer(X509* certificate, const std::string& server_name) {
  unsigned char address[16];
  // Parsing serves only to tell an address from a host name, and the bytes are not used
  // afterwards. An address must match an IP entry of the certificate, a name its host names.
  if (inet_pton(AF_INET, server_name.c_str(), address) == 1 ||
      inet_pton(AF_INET6, server_name.c_str(), address) == 1) {
    return X509_check_ip_asc(certificate, server_name.c_str(), 0) == 1;
  }
  return X509_check_host(certificate, server_name.c_str(), server_name.size(), 0, nullptr) == 1;
}

int32_t OpenSslError() {
  // Takes the newest error and empties this thread's queue, so that a later call does not report
  // it again. The result is 0 when the queue was empty.
  unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  return static_cast<int32_t>(error);
}

// Decodes the extensions of every certificate in `store` now, while one thread holds it: OpenSSL
// decodes them on first use and later reads them without a lock, so a first use by two checks at
// once would race.
void DecodeExtensions(X509_STORE* store) {
  // The returned list holds its own references, so the list and its elements are both freed below.
  STACK_OF(X509)* certificates = X509_STORE_get1_all_certs(store);
  for (int i = 0; i < sk_X509_num(certificates); ++i) {
    // The purpose -1 tests nothing; the call is made for its side effect of decoding and caching
    // the extensions.
    X509_check_purpose(sk_X509_value(certificates, i), -1, 0);
  }
  sk_X509_pop_free(certificates, X509_free);
}

// The system trust store plus the CA file, loaded once and shared by every check: loading them
// costs far more than a verification. Loaded anew when the CA file setting or the file changes.
// Thread-safe.
class TrustStoreCache {
 public:
  ~TrustStoreCache() { X509_STORE_free(store_); }

  // A reference that the caller frees, or nullptr with the OpenSSL error in `error`.
  // `generation` tells which loading of the store it is.
  X509_STORE* Get(const std::string& ca_file, uint64_t& generation, int32_t& error) {
    // Read before the file is loaded: if the file is replaced in between, the stored version is
    // the old one and the next call loads again. The other order could keep old contents under the
    // new version.
    std::string version = FileVersion(ca_file);
    platform::MutexLock lock(mutex_);
    if (store_ == nullptr || ca_file != ca_file_ || version != version_) {
      X509_STORE* store = X509_STORE_new();
      if (store == nullptr || X509_STORE_set_default_paths(store) != 1 ||
          (!ca_file.empty() && X509_STORE_load_file(store, ca_file.c_str()) != 1)) {
        // A failed load leaves the cached store and its version untouched, so the next call tries
        // again.
        X509_STORE_free(store);
        error = OpenSslError();
        return nullptr;
      }
      DecodeExtensions(store);
      // Drops only the cache's own reference; checks that still use the old store hold theirs and
      // can finish.
      X509_STORE_free(store_);
      store_ = store;
      ca_file_ = ca_file;
      version_ = version;
      // CheckKey includes this number, so passes earned with the previous store no longer match.
      ++generation_;
    }
    generation = generation_;
    // The reference is taken while the mutex is held; otherwise another thread could replace and
    // free the store first.
    X509_STORE_up_ref(store_);
    return store_;
  }

 private:
  // Size and modification time: a replaced file is loaded again.
  static std::string FileVersion(const std::string& path) {
    struct stat info {};
    // An unset path and a file that cannot be examined both give an empty version.
    if (path.empty() || stat(path.c_str(), &info) != 0) return "";
    return std::to_string(info.st_size) + "/" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec);
  }

  platform::Mutex mutex_;
  X509_STORE* store_ GUARDED_BY(mutex_) = nullptr;
  std::string ca_file_ GUARDED_BY(mutex_);
  std::string version_ GUARDED_BY(mutex_);
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
};

TrustStoreCache& GetTrustStoreCache() {
  static TrustStoreCache cache;
  return cache;
}

// The checks that passed, by CertificateChain::CheckKey, each with the moment it stops counting.
// Thread-safe.
class PassedChecks {
 public:
  bool Contains(const std::string& key) {
    const platform::WallTime now = platform::Now();
    platform::MutexLock lock(mutex_);
    auto found = passed_.find(key);
    // An entry that has run out counts as absent but stays in the map until the next Add.
    return found != passed_.end() && now < found->second;
  }

  void Add(const std::string& key, platform::WallTime until) {
    const platform::WallTime now = platform::Now();
    platform::MutexLock lock(mutex_);
    // Clearing out ended entries at each insertion keeps the map from growing without limit.
    std::erase_if(passed_, [now](const auto& entry) { return entry.second <= now; });
    passed_[key] = until;
  }

 private:
  platform::Mutex mutex_;
  std::map<std::string, platform::WallTime> passed_ GUARDED_BY(mutex_);
};

PassedChecks& GetPassedChecks() {
  static PassedChecks checks;
  return checks;
}

// The end of `certificate`'s validity; `fallback` when it cannot be read.
platform::WallTime NotAfter(X509* certificate, platform::WallTime fallback) {
  std::tm end{};
  const ASN1_TIME* not_after = X509_get0_notAfter(certificate);
  if (not_after == nullptr || ASN1_TIME_to_tm(not_after, &end) != 1) return fallback;
  // The certificate's time is in UTC, hence timegm; mktime would shift it by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&end));
}

// The DER bytes of `certificate`, appended to `out`.
void AppendDer(X509* certificate, std::string& out) {
  unsigned char* der = nullptr;
  // With a null pointer i2d_X509 allocates the buffer itself, so it is freed here. A failed
  // encoding adds nothing.
  const int length = i2d_X509(certificate, &der);
  if (length > 0) out.append(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
}

}  // namespace

std::string CertErrorText(int32_t error) {
  switch (error) {
    case CERT_E_EXPIRED:
      return "SSL Certificate is Expired.";
    case CERT_E_VALIDITYPERIODNESTING:
      return "CERT_E_VALIDITYPERIODNESTING";
    case CERT_E_ROLE:
      return "CERT_E_ROLE";
    case CERT_E_PATHLENCONST:
      return "CERT_E_PATHLENCONST";
    case CERT_E_CRITICAL:
      return "CERT_E_CRITICAL";
    case CERT_E_PURPOSE:
      return "CERT_E_PURPOSE";
    case CERT_E_ISSUERCHAINING:
      return "CERT_E_ISSUERCHAINING";
    case CERT_E_MALFORMED:
      return "CERT_E_MALFORMED";
    case CERT_E_UNTRUSTEDROOT:
      return "SSL Certificate - Untrusted Root";
    case CERT_E_CHAINING:
      return "CERT_E_CHAINING";
    case TRUST_E_FAIL:
      return "TRUST_E_FAIL";
    case CERT_E_REVOKED:
      return "SSL Certificate Has Been Revoked.";
    case CERT_E_UNTRUSTEDTESTROOT:
      return "CERT_E_UNTRUSTEDTESTROOT";
    case CERT_E_REVOCATION_FAILURE:
      return "CERT_E_REVOCATION_FAILURE";
    case CERT_E_CN_NO_MATCH:
      return "SSL Certificate Common Name Does Not Match.";
    case CERT_E_WRONG_USAGE:
      return "CERT_E_WRONG_USAGE";
    default:
      return "CERT_E_UNKNOWN";
  }
}

bool CertificateChain::Build(const ServerCertificate& certificate, const std::string& ca_file,
                             int32_t& error) {
  certificate_ = certificate.certificate();
  others_ = certificate.others();
  // The cache hands over one reference, which store_ now owns. On failure `error` is already set.
  store_.reset(GetTrustStoreCache().Get(ca_file, store_generation_, error));
  if (!store_) return false;
  store_context_.reset(X509_STORE_CTX_new());
  if (!store_context_ ||
      X509_STORE_CTX_init(store_context_.get(), store_.get(), certificate_, certificate.others()) !=
          1 ||
      X509_STORE_CTX_set_purpose(store_context_.get(), X509_PURPOSE_SSL_SERVER) != 1 ||
      X509_STORE_CTX_set_ex_data(store_context_.get(), ProblemsIndex(), &problems_) != 1) {
    error = OpenSslError();
    return false;
  }
  // Must follow X509_STORE_CTX_init, which sets the callback itself.
  X509_STORE_CTX_set_verify_cb(store_context_.get(), RecordEveryProblem);
  return true;
}

// True means that a verdict was reached, not that the chain is good: policy_error is 0 for a pass.
// False means that the check could not be carried out, with the reason in `error`.
bool CertificateChain::VerifySslPolicy(const std::string& server_name, int32_t& policy_error,
                                       int32_t& error) {
  problems_.clear();
  if (!store_context_ || X509_verify_cert(store_context_.get()) < 0) {
    error = OpenSslError();
    return false;
  }
  ERR_clear_error();
  policy_error = 0;
  // The outer loop runs over the policy's order, so the order in which OpenSSL found the problems
  // does not matter. A chain that is both expired and self-signed reports CERT_E_UNTRUSTEDROOT.
  for (int32_t candidate : kPolicyOrder) {
    if (std::any_of(problems_.begin(), problems_.end(),
                    [candidate](int problem) { return PolicyError(problem) == candidate; })) {
      policy_error = candidate;
      return true;
    }
  }
  // The name is compared only when the chain had no problem, so a mismatch never hides a chain
  // error.
  if (!NamesServer(certificate_, server_name)) {
    policy_error = CERT_E_CN_NO_MATCH;
    return true;
  }
  // A pass must not outlast the certificates it rests on: if one that the server sent ends in two
  // minutes, the pass counts for two minutes at most. An unreadable end date does not shorten the
  // time.
  platform::WallTime until = platform::Now() + kRememberPassed;
  until = std::min(until, NotAfter(certificate_, until));
  for (int i = 0; i < sk_X509_num(others_); ++i) {
    until = std::min(until, NotAfter(sk_X509_value(others_, i), until));
  }
  GetPassedChecks().Add(CheckKey(server_name), until);
  return true;
}

// False before a successful Build, because the key needs the generation of the store.
bool CertificateChain::PassedBefore(const std::string& server_name) const {
  return store_ && GetPassedChecks().Contains(CheckKey(server_name));
}

// Server name, store generation and a digest of all the certificates sent, in their order; a
// change in one of them calls for a new verification.
std::string CertificateChain::CheckKey(const std::string& server_name) const {
  std::string certificates;
  AppendDer(certificate_, certificates);
  for (int i = 0; i < sk_X509_num(others_); ++i) AppendDer(sk_X509_value(others_, i), certificates);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(certificates.data(), certificates.size(), digest, &size, EVP_sha256(), nullptr);
  // The zero bytes keep the parts apart: without them name "a1" with generation 2 and name "a"
  // with generation 12 would begin alike.
  return server_name + '\0' + std::to_string(store_generation_) + '\0' +
         std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace qvx

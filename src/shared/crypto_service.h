// CryptoService: the process's one holder of its keys, on OpenSSL and byte-compatible with
// CryptoAPI. It keeps the RSA key-exchange pair in a named key container (a file in the key store),
// exports its public half as text, unwraps the session key blobs (SIMPLEBLOB) that terminals send,
// holds the client-login and deployment-service RC4 keys derived from the key material file, and
// draws random bytes. Thread-safe: one lock serialises every operation. The free functions keep no
// state and may run on any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/mutex.h"

namespace qvx {

// The container's file is "<key store>/<kKeyContainerName>.pem".
inline constexpr const char* kKeyContainerName =
    "NbmsqywJmkrytkyUX_Fagb{302SQ792-92K8-57R5-Z240-1381R1769Y00}";

class CryptoService {
 public:
  CryptoService();
  virtual ~CryptoService();
  CryptoService(const CryptoService&) = delete;
  CryptoService& operator=(const CryptoService&) = delete;

  // Opens or repairs the key container in CurrentSettings().key_store, gets or creates
  // the key-exchange pair, prepares the public-key text and derives the two RC4 keys from the
  // file CurrentSettings().key_material_file. Logs every step. Refuses a container that others
  // could replace (FileTrustProblem) before touching it. A false result leaves what was
  // acquired for Stop to release.
  bool Start();
  // Releases every key and the provider; the key pair stays in its container. Always true, and
  // harmless when Start failed or never ran.
  bool Stop();

  // What was wrong with the key container or the key material file when that stopped the last
  // Start: the file, the problem and the fix, never a value. Empty otherwise.
  std::string GetFileError();

  // DC1, the PUBLICKEYBLOB of the key-exchange key in upper-case hexadecimal, DC2; empty before
  // a successful Start.
  std::string GetPublicKeyText();

  // On success `buffer` holds `count` random bytes; on failure it is left as it was.
  bool GenRandom(std::size_t count, std::string& buffer);

  // Encrypt `data` in place from the start of the key's stream (every call starts afresh). False
  // before Start, after Stop, or when `data` is longer than `capacity`, the caller's buffer size.
  bool EncryptWithLoginKey(std::string& data, std::size_t capacity);
  bool EncryptWithDeploymentKey(std::string& data, std::size_t capacity);

  // Imports the session key blob `key_blob` (raw bytes) and decrypts the hexadecimal
  // `cipher_text`, counted up to its first NUL, into `out`, cut at the first NUL of the plain
  // text. False for a refused blob, an empty or odd-length cipher text, or a failed decryption;
  // `out` is then left as it was.
  bool DecryptWithKeyBlob(const std::string& key_blob, const std::string& cipher_text,
                          std::string& out);
  // Imports `key_blob` and puts the cipher text of the whole `plain_text` into `out` as upper-case
  // hexadecimal. An empty plain text gives true and an empty `out`. The key of a blob that
  // DecryptWithKeyBlob unwrapped is kept for this one encryption, so that a request and its answer
  // cost one RSA decryption.
  bool EncryptWithKeyBlob(const std::string& key_blob, std::string& out,
                          const std::string& plain_text);

 private:
  struct State;

  platform::Mutex mutex_;
  std::unique_ptr<State> state_ PT_GUARDED_BY(mutex_);
};

// The process-wide service.
CryptoService& GetCryptoService();

// The text of an error number of the crypto service: a CryptoAPI NTE_ number, an errno value or
// an OpenSSL error code; "" when there is none.
std::string GetSystemErrorText(std::uint32_t error);

}  // namespace qvx

// The security-context layer under the TLS clients: a TLS client session in the terms of the
// platform security package (handshake steps with a token out and extra bytes, stream sizes,
// whole-record encryption and decryption with incomplete, end-of-session and renegotiate
// outcomes, close notification, the server's certificate), built on OpenSSL with memory BIOs.
// Statuses carry the documented SEC_E_/SEC_I_ values.
// SecurityCredentials are shared by every thread once acquired (the session cache has its own
// lock); a SecurityContext belongs to one thread. Neither is copyable.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/mutex.h"

namespace qvx {

using SecurityStatus = int32_t;

inline constexpr SecurityStatus SEC_E_OK = 0;
inline constexpr SecurityStatus SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr SecurityStatus SEC_I_CONTEXT_EXPIRED = 0x00090317;
inline constexpr SecurityStatus SEC_I_RENEGOTIATE = 0x00090321;
inline constexpr SecurityStatus SEC_E_INVALID_HANDLE = static_cast<int32_t>(0x80090301);
inline constexpr SecurityStatus SEC_E_INTERNAL_ERROR = static_cast<int32_t>(0x80090304);
inline constexpr SecurityStatus SEC_E_NO_CREDENTIALS = static_cast<int32_t>(0x8009030E);
inline constexpr SecurityStatus SEC_E_MESSAGE_ALTERED = static_cast<int32_t>(0x8009030F);
inline constexpr SecurityStatus SEC_E_INCOMPLETE_MESSAGE = static_cast<int32_t>(0x80090318);
inline constexpr SecurityStatus SEC_E_BUFFER_TOO_SMALL = static_cast<int32_t>(0x80090321);
inline constexpr SecurityStatus SEC_E_ILLEGAL_MESSAGE = static_cast<int32_t>(0x80090326);
inline constexpr SecurityStatus SEC_E_ENCRYPT_FAILURE = static_cast<int32_t>(0x80090329);
inline constexpr SecurityStatus SEC_E_ALGORITHM_MISMATCH = static_cast<int32_t>(0x80090331);

// Outbound TLS credentials: TLS 1.2 only, whatever the system's OpenSSL policy allows, no client
// certificate, and no check of the server certificate by the package itself (the caller checks
// it). They hold the client session cache, keyed by host and port, from which every new context
// is offered the last session of its peer, so that connections resume.
class SecurityCredentials {
 public:
  SecurityCredentials() = default;
  ~SecurityCredentials();
  SecurityCredentials(const SecurityCredentials&) = delete;
  SecurityCredentials& operator=(const SecurityCredentials&) = delete;

  SecurityStatus Acquire();
  // Frees the credentials and forgets every cached session.
  void Free();
  bool IsAcquired() const { return context_ != nullptr; }

 private:
  friend class SecurityContext;

  // A reference the caller frees, or nullptr.
  SSL_SESSION* FindSession(const std::string& key);
  void SaveSession(const std::string& key, SSL_SESSION* session);

  SSL_CTX* context_ = nullptr;
  platform::Mutex sessions_mutex_;
  std::map<std::string, SSL_SESSION*> sessions_ GUARDED_BY(sessions_mutex_);
};

struct StreamSizes {
  uint32_t header = 0;           // room in front of the data of a record
  uint32_t trailer = 0;          // room after it (an upper bound; a record may use less)
  uint32_t maximum_message = 0;  // largest message that one record carries
};

// What a handshake step hands back besides its status.
struct HandshakeOutput {
  std::string token;            // bytes for the server (may be empty)
  size_t extra = 0;             // bytes at the end of the input that the step did not use
  bool extended_error = false;  // on failure: the token is an alert for the server
};

// What decrypting one record hands back besides its status.
struct DecryptOutput {
  std::string data;  // the plaintext (may be empty, may hold zero bytes)
  size_t extra = 0;  // bytes after the record, for the next call
};

// The certificates the server sent: its own first, then the others of its chain. Owns them.
class ServerCertificate {
 public:
  ServerCertificate() = default;
  ~ServerCertificate();
  ServerCertificate(const ServerCertificate&) = delete;
  ServerCertificate& operator=(const ServerCertificate&) = delete;

  X509* certificate() const { return certificate_; }
  STACK_OF(X509) * others() const { return others_; }

 private:
  friend class SecurityContext;

  X509* certificate_ = nullptr;
  STACK_OF(X509) * others_ = nullptr;
};

class SecurityContext {
 public:
  SecurityContext() = default;
  ~SecurityContext() { Delete(); }
  SecurityContext(const SecurityContext&) = delete;
  SecurityContext& operator=(const SecurityContext&) = delete;

  // First handshake step towards `target` (the name the server is known by); offers the cached
  // session of `session_key`. SEC_I_CONTINUE_NEEDED with the first token on success.
  SecurityStatus Initialize(SecurityCredentials& credentials, const std::string& target,
                            const std::string& session_key, HandshakeOutput& output);
  // Next handshake step on the received bytes (renegotiation too). SEC_E_INCOMPLETE_MESSAGE when
  // they hold no whole record; SEC_I_CONTINUE_NEEDED; SEC_E_OK when the handshake is done. After
  // ApplyShutdown the step gives the close notification as token.
  SecurityStatus Continue(const uint8_t* input, size_t length, HandshakeOutput& output);
  SecurityStatus QueryStreamSizes(StreamSizes& sizes) const;
  // Encrypts the `length` bytes at `buffer + offset` into one record written from `buffer` on
  // (`capacity` bytes in all); `record_length` is its size.
  SecurityStatus EncryptMessage(uint8_t* buffer, size_t capacity, size_t offset, size_t length,
                                size_t& record_length);
  // Decrypts the first record of the input: SEC_E_OK, SEC_E_INCOMPLETE_MESSAGE,
  // SEC_I_CONTEXT_EXPIRED (the server closed the session), SEC_I_RENEGOTIATE (continue the
  // handshake with Continue) or an error.
  SecurityStatus DecryptMessage(const uint8_t* input, size_t length, DecryptOutput& output);
  // The next Continue makes the close notification.
  SecurityStatus ApplyShutdown();
  SecurityStatus QueryRemoteCertificate(ServerCertificate& certificate) const;
  // The handshake resumed a session of the credentials' cache.
  bool IsResumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }
  bool IsValid() const { return ssl_ != nullptr; }
  void Delete();

 private:
  std::string TakeOutput();
  SecurityStatus FeedAndStep(const uint8_t* input, size_t length, HandshakeOutput& output);

  SSL* ssl_ = nullptr;
  BIO* incoming_ = nullptr;  // owned by ssl_
  BIO* outgoing_ = nullptr;  // owned by ssl_
  SecurityCredentials* credentials_ = nullptr;
  std::string session_key_;
  bool shutdown_applied_ = false;
};

}  // namespace qvx

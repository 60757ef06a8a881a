/*
 * Drives OpenSSL without a socket: the caller passes received bytes in and gets bytes to send
 * back, through two memory BIOs. Initialize starts the handshake and Continue is repeated until
 * SEC_E_OK; after that EncryptMessage and DecryptMessage do the traffic, and ApplyShutdown
 * followed by Continue yields the close notification. Input goes to OpenSSL one whole record at a
 * time, so the caller keeps the unused bytes and presents them again. SecurityCredentials supplies
 * the shared SSL_CTX and the mutex-guarded sessions, and has to stay alive while a context may
 * still handshake.
 */
#include "link/security_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>

#include <vector>

namespace qvx {
namespace {

constexpr size_t kRecordHeader = 5;
// The largest record body a peer may send (ciphertext of a full fragment plus expansion).
constexpr size_t kMaxRecordBody = SSL3_RT_MAX_PLAIN_LENGTH + 2048;

// Length of the first whole record of the input; 0 when it holds no whole record yet. A header
// announcing an impossible length counts as whole, so that OpenSSL rejects it.
size_t FirstRecordLength(const uint8_t* input, size_t length) {
  if (length < kRecordHeader) return 0;
  // The body length is in bytes 3 and 4, high byte first: 1 and 44 give 300, so the record is
  // whole from 305 bytes on, while 304 bytes give 0.
  size_t body = (static_cast<size_t>(input[3]) << 8) | input[4];
  if (body > kMaxRecordBody) return length;
  return length >= kRecordHeader + body ? kRecordHeader + body : 0;
}

bool IsIpAddress(const std::string& name) {
  in6_addr address;
  return inet_pton(AF_INET, name.c_str(), &address) == 1 ||
         inet_pton(AF_INET6, name.c_str(), &address) == 1;
}

// The status of a failed handshake, from the reason OpenSSL gives.
SecurityStatus HandshakeFailureStatus() {
  // Read before the queue is cleared. The queue is per thread, and a leftover entry would disturb
  // a later SSL_get_error.
  unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  switch (ERR_GET_REASON(error)) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_WRONG_SSL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_UNSUPPORTED_SSL_VERSION:
      return SEC_E_ALGORITHM_MISMATCH;
    default:
      return SEC_E_ILLEGAL_MESSAGE;
  }
}

}  // namespace

SecurityCredentials::~SecurityCredentials() { Free(); }

SecurityStatus SecurityCredentials::Acquire() {
  Free();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    ERR_clear_error();
    return SEC_E_INTERNAL_ERROR;
  }
  // TLS 1.2 and nothing older, whatever the system's OpenSSL policy would allow.
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) != 1) {
    SSL_CTX_free(context);
    ERR_clear_error();
    return SEC_E_INTERNAL_ERROR;
  }
  // The handshake completes whatever certificate the server shows; the caller fetches it with
  // QueryRemoteCertificate and judges it.
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  // Sessions are kept here, by host and port, rather than in OpenSSL's cache.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // Set only once fully configured, so IsAcquired never reports a half-made context.
  context_ = context;
  return SEC_E_OK;
}

void SecurityCredentials::Free() {
  platform::MutexLock lock(sessions_mutex_);
  for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
  sessions_.clear();
  // SSL_CTX is reference-counted: an SSL made from it holds its own reference and can go on after
  // this call.
  if (context_ != nullptr) SSL_CTX_free(context_);
  context_ = nullptr;
}

SSL_SESSION* SecurityCredentials::FindSession(const std::string& key) {
  platform::MutexLock lock(sessions_mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  // Counted under the lock, since another thread's SaveSession may free the map's reference right
  // after.
  SSL_SESSION_up_ref(it->second);
  return it->second;
}

// Takes over the caller's reference. A session already stored under the key is freed and replaced,
// so the newest one is kept.
void SecurityCredentials::SaveSession(const std::string& key, SSL_SESSION* session) {
  platform::MutexLock lock(sessions_mutex_);
  auto [it, added] = sessions_.emplace(key, session);
  if (!added) {
    SSL_SESSION_free(it->second);
    it->second = session;
  }
}

ServerCertificate::~ServerCertificate() {
  X509_free(certificate_);
  sk_X509_pop_free(others_, X509_free);
}

SecurityStatus SecurityContext::Initialize(SecurityCredentials& credentials,
                                           const std::string& target,
                                           const std::string& session_key,
                                           HandshakeOutput& output) {
  output = HandshakeOutput{};
  Delete();
  if (!credentials.IsAcquired()) return SEC_E_NO_CREDENTIALS;
  ssl_ = SSL_new(credentials.context_);
  incoming_ = BIO_new(BIO_s_mem());
  outgoing_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || incoming_ == nullptr || outgoing_ == nullptr) {
    // The BIOs belong to ssl_ only from SSL_set_bio on, so here they are freed by hand and the
    // pointers cleared before Delete.
    BIO_free(incoming_);
    BIO_free(outgoing_);
    incoming_ = outgoing_ = nullptr;
    Delete();
    ERR_clear_error();
    return SEC_E_INTERNAL_ERROR;
  }
  SSL_set_bio(ssl_, incoming_, outgoing_);
  SSL_set_connect_state(ssl_);
  // The server name extension carries host names only, not address literals.
  if (!target.empty() && !IsIpAddress(target)) SSL_set_tlsext_host_name(ssl_, target.c_str());
  credentials_ = &credentials;
  session_key_ = session_key;
  if (SSL_SESSION* session = credentials.FindSession(session_key)) {
    SSL_set_session(ssl_, session);
    // SSL_set_session took a reference of its own, so the one from FindSession is given back.
    SSL_SESSION_free(session);
  }
  return FeedAndStep(nullptr, 0, output);
}

SecurityStatus SecurityContext::Continue(const uint8_t* input, size_t length,
                                         HandshakeOutput& output) {
  output = HandshakeOutput{};
  if (ssl_ == nullptr) return SEC_E_INVALID_HANDLE;
  // The input is ignored from here on: the step only makes the close notification and returns it
  // as the token.
  if (shutdown_applied_) {
    SSL_shutdown(ssl_);
    ERR_clear_error();
    output.token = TakeOutput();
    return SEC_E_OK;
  }
  return FeedAndStep(input, length, output);
}

// Runs the handshake, feeding it one whole record of the input at a time until it is done, it
// fails or it waits for bytes that have not arrived yet.
SecurityStatus SecurityContext::FeedAndStep(const uint8_t* input, size_t length,
                                            HandshakeOutput& output) {
  size_t used = 0;
  for (;;) {
    // Called before any input is fed; on the first step this alone produces the opening token.
    int result = SSL_do_handshake(ssl_);
    if (result == 1) {
      output.token = TakeOutput();
      // With 300 bytes given and the handshake done after a 200-byte record, extra is 100.
      output.extra = length - used;
      SSL_SESSION* session = SSL_get1_session(ssl_);
      if (session != nullptr && SSL_SESSION_is_resumable(session)) {
        // SaveSession takes over the reference from SSL_get1_session; the other branch has to free
        // it.
        credentials_->SaveSession(session_key_, session);
      } else if (session != nullptr) {
        SSL_SESSION_free(session);
      }
      return SEC_E_OK;
    }
    // Wanting more input is the only outcome that goes on. Anything else fails the handshake, and
    // bytes OpenSSL left to send are returned as the alert.
    if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) {
      SecurityStatus status = HandshakeFailureStatus();
      output.token = TakeOutput();
      output.extended_error = !output.token.empty();
      return status;
    }
    size_t record = FirstRecordLength(input + used, length - used);
    if (record == 0) break;
    BIO_write(incoming_, input + used, static_cast<int>(record));
    used += record;
  }
  output.token = TakeOutput();
  // No whole record and nothing to send: the caller has to read more and pass the same bytes again
  // together with the new ones.
  if (used == 0 && output.token.empty()) return SEC_E_INCOMPLETE_MESSAGE;
  output.extra = length - used;
  return SEC_I_CONTINUE_NEEDED;
}

SecurityStatus SecurityContext::QueryStreamSizes(StreamSizes& sizes) const {
  if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return SEC_E_INVALID_HANDLE;
  sizes.header = kRecordHeader;
  sizes.trailer = SSL3_RT_MAX_ENCRYPTED_OVERHEAD;
  sizes.maximum_message = SSL3_RT_MAX_PLAIN_LENGTH;
  return SEC_E_OK;
}

SecurityStatus SecurityContext::EncryptMessage(uint8_t* buffer, size_t capacity, size_t offset,
                                               size_t length, size_t& record_length) {
  record_length = 0;
  if (ssl_ == nullptr) return SEC_E_INVALID_HANDLE;
  if (offset + length > capacity || length > SSL3_RT_MAX_PLAIN_LENGTH) {
    return SEC_E_BUFFER_TOO_SMALL;
  }
  // SSL_write puts the encrypted bytes into outgoing_ first, so the record may then overwrite the
  // same buffer from its start.
  if (length > 0 && SSL_write(ssl_, buffer + offset, static_cast<int>(length)) <= 0) {
    ERR_clear_error();
    return SEC_E_ENCRYPT_FAILURE;
  }
  size_t pending = BIO_ctrl_pending(outgoing_);
  if (pending > capacity) {
    // Drained so that these bytes do not end up in front of the next record.
    TakeOutput();
    return SEC_E_BUFFER_TOO_SMALL;
  }
  record_length = static_cast<size_t>(BIO_read(outgoing_, buffer, static_cast<int>(pending)));
  return SEC_E_OK;
}

SecurityStatus SecurityContext::DecryptMessage(const uint8_t* input, size_t length,
                                               DecryptOutput& output) {
  output = DecryptOutput{};
  if (ssl_ == nullptr) return SEC_E_INVALID_HANDLE;
  size_t record = FirstRecordLength(input, length);
  if (record == 0) return SEC_E_INCOMPLETE_MESSAGE;
  BIO_write(incoming_, input, static_cast<int>(record));
  output.extra = length - record;
  std::vector<char> plain(SSL3_RT_MAX_PLAIN_LENGTH);
  // Reads until OpenSSL has used up the record; running out of input, SSL_ERROR_WANT_READ, is the
  // normal end.
  for (;;) {
    int read = SSL_read(ssl_, plain.data(), static_cast<int>(plain.size()));
    if (read > 0) {
      output.data.append(plain.data(), static_cast<size_t>(read));
      continue;
    }
    switch (SSL_get_error(ssl_, read)) {
      case SSL_ERROR_WANT_READ:
        // A session that is back in its handshake means the server asked to renegotiate.
        return SSL_in_init(ssl_) ? SEC_I_RENEGOTIATE : SEC_E_OK;
      case SSL_ERROR_ZERO_RETURN:
        return SEC_I_CONTEXT_EXPIRED;
      default: {
        unsigned long error = ERR_peek_last_error();
        ERR_clear_error();
        return ERR_GET_REASON(error) == SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC
                   ? SEC_E_MESSAGE_ALTERED
                   : SEC_E_ILLEGAL_MESSAGE;
      }
    }
  }
}

SecurityStatus SecurityContext::ApplyShutdown() {
  if (ssl_ == nullptr) return SEC_E_INVALID_HANDLE;
  shutdown_applied_ = true;
  return SEC_E_OK;
}

SecurityStatus SecurityContext::QueryRemoteCertificate(ServerCertificate& certificate) const {
  if (ssl_ == nullptr) return SEC_E_INVALID_HANDLE;
  X509* own = SSL_get1_peer_certificate(ssl_);
  if (own == nullptr) return SEC_E_NO_CREDENTIALS;
  // The old certificates are released only after a new one was obtained, so a call that finds none
  // leaves the object as it was.
  X509_free(certificate.certificate_);
  sk_X509_pop_free(certificate.others_, X509_free);
  certificate.certificate_ = own;
  certificate.others_ = X509_chain_up_ref(SSL_get_peer_cert_chain(ssl_));
  return SEC_E_OK;
}

void SecurityContext::Delete() {
  // SSL_free releases both BIOs as well, so their pointers are only cleared.
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = nullptr;
  incoming_ = outgoing_ = nullptr;
  credentials_ = nullptr;
  shutdown_applied_ = false;
}

std::string SecurityContext::TakeOutput() {
  std::string bytes;
  size_t pending = BIO_ctrl_pending(outgoing_);
  if (pending == 0) return bytes;
  bytes.resize(pending);
  int read = BIO_read(outgoing_, bytes.data(), static_cast<int>(pending));
  bytes.resize(read > 0 ? static_cast<size_t>(read) : 0);
  return bytes;
}

}  // namespace qvx

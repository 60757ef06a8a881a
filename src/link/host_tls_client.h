// HostTlsClient: the TLS client of the processor link. It connects to the chosen endpoint, runs
// the handshake, checks the server's certificate when VERIFY SSL CERTIFICATE is "Y", sends one
// framed request (32-byte link header in front, its length in the first two bytes) and receives
// the framed reply, then closes the session with a close notification. A new client serves each
// connection. Used by one thread; the credentials it is given are shared and outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/tls_client_base.h"

namespace qvx {

// Size of the link header in front of every message in both directions.
inline constexpr size_t kLinkHeaderSize = 32;
// How long the reply may take after the request was sent, across all receives.
inline constexpr uint32_t kReplyBudgetMs = 35000;

// The processor's framed reply as its records arrive: complete at exactly the length its first
// two bytes announce (high byte first).
bool IsLinkReplyComplete(const std::string& received);
// The payload of a complete reply: what follows the link header, every zero byte read as a
// blank. False for a reply no longer than the header.
bool LinkReplyPayload(const std::string& received, std::string& payload);

class HostTlsClient : public TlsClientBase {
 public:
  explicit HostTlsClient(SecurityCredentials& credentials);

  // TCP connect, handshake with `host` as target, stream sizes, and the certificate check when
  // VERIFY SSL CERTIFICATE is "Y". On failure the connection is cleaned up and the error code and
  // text say why.
  bool Connect(const std::string& host, int port, uint32_t timeout_ms);

  // Encrypts and sends one message; when it is longer than one byte its first two bytes are
  // replaced, in the record only, by its length (high byte first).
  bool EncryptSend(const void* data, size_t length);
  // Reads and decrypts records until nothing is left buffered, appending their plaintext to the
  // received reply; `appended` counts the bytes this call added.
  TlsReceiveResult ReceiveAndDecrypt(uint32_t timeout_ms, size_t& appended);

  // Keeps the link header and `message` as the request to send.
  bool BuildRequest(const std::string& message);
  // Sends the request and receives the reply; on success its payload is in GetPayload.
  bool Exchange();
  // Receives until the reply is complete or `budget_ms` has passed: its length, 0 (time-out or
  // nothing usable) or -1 (error).
  int ReceiveResponse(uint32_t budget_ms);
  // The received reply is exactly as long as its first two bytes announce.
  bool IsResponseComplete() const;

  std::string GetPayload() const { return payload_; }
  // Set while a request has been sent and its reply not accepted: it may have reached the host.
  bool IsRequestSent() const { return request_sent_; }

  // Replaces kReplyBudgetMs (0 restores it).
  static void SetReplyBudgetForTesting(uint32_t ms);

 private:
  std::string pending_request_;
  std::string payload_;
  std::string received_;  // plaintext of the reply so far
  bool request_sent_ = false;
};

}  // namespace qvx

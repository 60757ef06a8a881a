// TlsStreamClient: the TLS client under the deployment service's client. It is the processor
// link's TLS client on the same shared logic (TlsClientBase), with the texts of its own, a plain
// stream of bytes with no header and no length in front, the server's certificate always
// checked, and the bytes that arrive with the last handshake message held for the first receive
// (the deployment service speaks first). The object may connect again after a disconnect.
// Used by one thread; the credentials it is given are shared and outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/tls_client_base.h"

namespace qvx {

class TlsStreamClient : public TlsClientBase {
 public:
  explicit TlsStreamClient(SecurityCredentials& credentials);

  // TCP connect, handshake with `host` as target, stream sizes and the certificate check. On
  // failure the connection is cleaned up and the error text says why.
  bool Connect(const std::string& host, int port, uint32_t timeout_ms);
  // Encrypts and sends the bytes unchanged as one record.
  bool EncryptSend(const void* data, size_t length);
  // Decrypts records until nothing is left buffered, appending their plaintext to `text`;
  // `appended` counts the bytes this call added.
  TlsReceiveResult ReceiveAndDecrypt(size_t& appended, std::string& text, uint32_t timeout_ms);
};

}  // namespace qvx

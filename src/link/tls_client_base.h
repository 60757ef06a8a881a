// TlsClientBase: the TLS client logic that the processor link's HostTlsClient and the deployment
// service's TlsStreamClient share over their TcpClient: the handshake loop, the stream sizes and
// the I/O buffer, the server certificate check against the host name, record encryption, the
// receive loop, the close notification and the disconnection. The two clients differ only in
// their failure texts and codes (TlsClientTexts), in whether the bytes that follow the last
// handshake message are kept for the first receive, and in the framing they carry on top.
// One thread uses a client; the credentials it is given are shared and outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/security_context.h"
#include "link/tcp_client.h"

namespace qvx {

// How long each read of the handshake waits.
inline constexpr uint32_t kHandshakeReadMs = 10000;

// Outcome of a receive: both TLS clients give the same results.
enum class TlsReceiveResult {
  kData = 0,               // plaintext decrypted
  kSocketError = 2,        // socket error, or the peer left in the middle of a record
  kTimeout = 3,            // no bytes in time (also when the peer closed between records)
  kEndOfSession = 4,       // the peer sent its close notification
  kRenegotiateFailed = 5,  // the peer asked for a new handshake and it failed
  kDecryptFailed = 6,      // a record could not be decrypted
};

// The code of a failure that keeps the code an earlier failure left, and the code of a failure
// that takes the errno of the failed socket call.
inline constexpr LinkErrorCode kKeepErrorCode = INT32_MIN;
inline constexpr LinkErrorCode kSocketErrorAsCode = INT32_MIN + 1;

// How a client reports one failure: a printf format with at most one int placeholder (the
// security status or the errno of the socket call), and the code it sets.
struct TlsFailure {
  const char* text;
  LinkErrorCode code;
};

// Every failure whose text or code differs between the two clients.
struct TlsClientTexts {
  TlsFailure first_call_refused;       // status
  TlsFailure first_token_not_sent;     // errno
  TlsFailure handshake_read_failed;    // errno
  TlsFailure handshake_server_gone;    // also a handshake read that timed out
  TlsFailure token_not_sent;           // errno
  TlsFailure handshake_call_refused;   // status
  TlsFailure handshake_out_of_memory;  //
  TlsFailure sizes_unavailable;        // status
  TlsFailure sizes_out_of_memory;      //
  TlsFailure receive_failed;           // errno
  TlsFailure receive_peer_gone;        // the peer left in the middle of a record
  TlsFailure receive_timeout;          //
  TlsFailure end_of_session;           //
  TlsFailure renegotiate_failed;       //
  // The settings that name the hosts, for a certificate that names another one.
  const char* host_settings;
  // Bytes that arrive with the last handshake message are held for the first receive.
  bool keep_handshake_extra;
};

class TlsClientBase : public TcpClient {
 public:
  // Disconnects.
  ~TlsClientBase() override;

  // Close notification when the session is up, context deleted, socket closed. Safe to call
  // any number of times; always true.
  bool Disconnect();

 protected:
  // `texts` must outlive the client.
  TlsClientBase(SecurityCredentials& credentials, const TlsClientTexts& texts);

  // TCP connect, handshake with `host` as target and stream sizes: the session is up. On
  // failure the connection is cleaned up and the error code and text say why.
  bool OpenSession(const std::string& host, int port, uint32_t timeout_ms);
  // Checks the server's certificate chain for server authentication against the system trust
  // store plus Processor.CaFile, and its names against the host name. A certificate that no
  // trusted CA issued or that names another host leaves a reason (GetErrorReason) that names the
  // trust store used and the setting to change.
  bool VerifyServerCertificate();
  // Encrypts the `length` bytes into one record and sends it; with `stamp_length` and more than
  // one byte, the first two bytes of the record's copy carry the length, high byte first.
  bool EncryptRecord(const void* data, size_t length, bool stamp_length);
  // Reads and decrypts records until nothing is left buffered, appending their plaintext to
  // `text`; `appended` counts the bytes this call added.
  TlsReceiveResult DecryptInto(std::string& text, uint32_t timeout_ms, size_t& appended);

 private:
  // Sets the error of `failure`; `value` fills its placeholder.
  void Fail(const TlsFailure& failure, int value = 0);
  bool StartHandshake();
  // Runs handshake steps until done or failed; `extra` receives bytes that followed the last
  // handshake message.
  SecurityStatus HandshakeLoop(bool read_first, std::string& extra);
  bool SetContextSizes();
  bool SendCloseNotify();

  SecurityCredentials& credentials_;
  const TlsClientTexts& texts_;
  SecurityContext context_;
  StreamSizes sizes_;
  std::vector<uint8_t> io_buffer_;  // at least header + largest message + trailer of the sizes
  std::string handshake_extra_;     // held for the first receive when the texts ask for it
  std::string host_name_;
  std::string session_key_;  // host and port: the entry of the client session cache
  bool session_up_ = false;
};

}  // namespace qvx

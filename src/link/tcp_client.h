// TcpClient: the outgoing TCP connection under the TLS clients. It resolves a host name, connects
// with a time-out, sends whole buffers, reads with a time-out that also ends when
// HostShutdownEvent is set, and keeps the last failure as a LinkErrorCode with its text.
// One thread at a time uses an object; it owns its socket and is not copyable.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace qvx {

// The numbered errors of the processor link. Failures of a system call carry the errno value
// instead, and a failed certificate check carries its (negative) CERT_E_ value.
using LinkErrorCode = int32_t;

inline constexpr LinkErrorCode kLinkNoError = 9999;
inline constexpr LinkErrorCode kLinkSendFailed = 3003;
inline constexpr LinkErrorCode kLinkSocketCreationFailed = 3005;
inline constexpr LinkErrorCode kLinkConnectFailed = 3006;
inline constexpr LinkErrorCode kLinkReceiveFailed = 3007;
inline constexpr LinkErrorCode kLinkReceiveTimeout = 3010;
inline constexpr LinkErrorCode kLinkEncryptFailed = 3012;
inline constexpr LinkErrorCode kLinkHandshakeFailed = 3102;
inline constexpr LinkErrorCode kLinkServerDisconnected = 3103;
inline constexpr LinkErrorCode kLinkContextSizesFailed = 3104;
inline constexpr LinkErrorCode kLinkOutOfMemory = 3105;
inline constexpr LinkErrorCode kLinkShutdownTokenFailed = 3106;
inline constexpr LinkErrorCode kLinkMessageTooLarge = 3107;
inline constexpr LinkErrorCode kLinkCertificateFailed = 3124;

class TcpClient {
 public:
  TcpClient();
  virtual ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Resolves `host` (a dotted address resolves too) and connects to its first IPv4 address.
  bool ConnectByName(const std::string& host, int port, uint32_t timeout_ms);
  // `address` in network byte order. Gives up with 3006 when the peer refuses or the time-out
  // passes; the socket is blocking, with small writes sent at once (TCP_NODELAY), once connected.
  bool ConnectByAddress(in_addr_t address, int port, uint32_t timeout_ms);
  // Always true; safe without a socket.
  bool Close();

  bool SetBlocking();
  bool SetNonBlocking();
  // At least one byte is waiting to be read.
  bool HasData() const;
  // False only on definite signs that the peer or the socket is gone.
  bool IsConnected();

  // One receive: bytes read, 0 when the peer closed, -1 on error (errno kept).
  int Receive(void* buffer, size_t size);
  // The bytes of at most one receive within the time-out; 0 on time-out, when the peer is gone
  // or when HostShutdownEvent is set. The wait ends as soon as one of these happens.
  int ReadTimed(void* buffer, size_t size, uint32_t timeout_ms);
  // Sends the whole buffer: its length, 0 for an empty buffer, -1 on error.
  int Send(const void* data, size_t length);

  LinkErrorCode GetErrorCode() const { return error_code_; }
  std::string GetErrorText() const { return error_text_; }
  // What the operator is told after the error text: the system's words for why the last failure
  // of this socket happened ("Connection refused"), or for a refused certificate the trust store
  // it was checked against and the setting to change; empty for other failures.
  std::string GetErrorReason() const { return error_reason_; }

 protected:
  // Sets the code and the text and clears the reason.
  void SetError(LinkErrorCode code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void SetErrorCode(LinkErrorCode code) { error_code_ = code; }
  // Sets the reason of the failure just set.
  void SetErrorReason(std::string reason) { error_reason_ = std::move(reason); }
  // errno of the last failed system call of this object.
  int LastSocketError() const { return last_socket_error_; }

 private:
  bool SetMode(bool blocking);
  // The reason of the failure just set: the text of `error`, an errno value.
  void SetReason(int error);

  int socket_ = -1;
  sockaddr_in peer_address_{};
  int last_socket_error_ = 0;
  LinkErrorCode error_code_ = kLinkNoError;
  std::string error_text_;
  std::string error_reason_;
};

}  // namespace qvx

/*
 * Opens a TCP connection to an IPv4 peer within a time limit, then reads with a time-out and sends
 * whole buffers. ConnectByName resolves the name and goes on to ConnectByAddress, which makes the
 * socket non-blocking for the wait and blocking again on success, the mode in which reads and
 * sends run. SetError and SetReason keep what went wrong for the caller.
 */
#include "link/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>

#include "platform/link_events.h"
#include "platform/socket_liveness.h"
#include "platform/system_error.h"
#include "platform/tick.h"
#include "shared/text_helpers.h"

namespace qvx {

TcpClient::TcpClient() = default;

TcpClient::~TcpClient() { Close(); }

// Clears the reason of an earlier error, so SetReason has to be called after SetError.
void TcpClient::SetError(LinkErrorCode code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  error_text_ = FormatTextV(format, args);
  va_end(args);
  error_code_ = code;
  error_reason_.clear();
}

void TcpClient::SetReason(int error) { error_reason_ = platform::SystemErrorText(error); }

bool TcpClient::ConnectByName(const std::string& host, int port, uint32_t timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  int result = getaddrinfo(host.c_str(), nullptr, &hints, &answer);
  if (result != 0 || answer == nullptr) {
    // errno is read before another call can change it, and only EAI_SYSTEM uses it; other results
    // are getaddrinfo's own codes, which gai_strerror explains.
    int error = result == EAI_SYSTEM ? errno : result;
    if (answer != nullptr) freeaddrinfo(answer);
    last_socket_error_ = error;
    SetError(error, "DNS Lookup of '%s' Failed with Error %d.", host.c_str(), error);
    if (result == EAI_SYSTEM) {
      SetReason(error);
    } else {
      error_reason_ = gai_strerror(result);
    }
    return false;
  }
  // Only the first address is tried. It is already in network byte order, so ConnectByAddress
  // converts just the port.
  in_addr_t address = reinterpret_cast<sockaddr_in*>(answer->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(answer);
  return ConnectByAddress(address, port, timeout_ms);
}

bool TcpClient::ConnectByAddress(in_addr_t address, int port, uint32_t timeout_ms) {
  // A client that is still connected drops that connection first, so it holds one socket at most.
  Close();
  peer_address_ = sockaddr_in{};
  peer_address_.sin_family = AF_INET;
  peer_address_.sin_port = htons(static_cast<uint16_t>(port));
  peer_address_.sin_addr.s_addr = address;
  socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    last_socket_error_ = errno;
    SetError(kLinkSocketCreationFailed, "Socket Creation Failed");
    SetReason(last_socket_error_);
    return false;
  }
  // A request goes out whole and then waits for its answer: holding back its last small write
  // for an acknowledgement only delays it.
  int no_delay = 1;
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
  if (!SetNonBlocking()) {
    SetError(last_socket_error_, "Socket ioctl (No Block) Failed with Error %d",
             last_socket_error_);
    SetReason(last_socket_error_);
    Close();
    return false;
  }
  if (connect(socket_, reinterpret_cast<const sockaddr*>(&peer_address_), sizeof(peer_address_)) ==
      0) {
    SetBlocking();
    return true;
  }
  // On a non-blocking socket EINPROGRESS is the normal answer; the result comes later through
  // poll.
  if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
    last_socket_error_ = errno;
    SetError(last_socket_error_, "Got %d [0X%x] trying to Connect - Expected WSAEWOULDBLOCK",
             last_socket_error_, last_socket_error_);
    SetReason(last_socket_error_);
    Close();
    return false;
  }
  // The wait ends when the socket is writable (connected), reports an error (refused), or once
  // more than the time-out has passed.
  uint32_t start = platform::TickCount();
  for (;;) {
    uint32_t elapsed = platform::TicksSince(start);
    if (elapsed > timeout_ms) {
      last_socket_error_ = ETIMEDOUT;
      break;
    }
    pollfd entry{socket_, POLLOUT, 0};
    // The extra millisecond lets the wait pass the limit, as only more than the time-out ends the
    // loop: with 5000 allowed and 4990 gone it waits 11. INT_MAX is the most poll can take.
    uint64_t wait_ms = static_cast<uint64_t>(timeout_ms - elapsed) + 1;
    int ready = poll(&entry, 1, static_cast<int>(std::min<uint64_t>(wait_ms, INT_MAX)));
    // A signal cut the wait short; the loop works out the rest from start, so signals do not
    // extend the time-out.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      last_socket_error_ = errno;
      SetError(last_socket_error_, "Socket Error Trying to Connect Error %d", last_socket_error_);
      SetReason(last_socket_error_);
      Close();
      return false;
    }
    if (ready > 0) {
      int pending = 0;
      socklen_t length = sizeof(pending);
      // A failed attempt also makes the socket writable; SO_ERROR tells the two apart.
      getsockopt(socket_, SOL_SOCKET, SO_ERROR, &pending, &length);
      if (pending == 0 && (entry.revents & (POLLERR | POLLHUP)) == 0) {
        SetBlocking();
        return true;
      }
      last_socket_error_ = pending != 0 ? pending : ECONNREFUSED;
      break;  // refused or unreachable
    }
  }
  // Time-out and refusal share one code here; last_socket_error_ and the reason keep them apart.
  SetError(kLinkConnectFailed, "Socket Error Trying to Connect Error %d", kLinkConnectFailed);
  SetReason(last_socket_error_);
  Close();
  return false;
}

// May be called repeatedly: socket_ is -1 afterwards, and a closed client is left alone.
bool TcpClient::Close() {
  if (socket_ >= 0) {
    SetBlocking();
    shutdown(socket_, SHUT_RDWR);
    close(socket_);
    socket_ = -1;
  }
  return true;
}

bool TcpClient::SetMode(bool blocking) {
  int flags = fcntl(socket_, F_GETFL);
  if (flags < 0) {
    last_socket_error_ = errno;
    return false;
  }
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(socket_, F_SETFL, flags) < 0) {
    last_socket_error_ = errno;
    return false;
  }
  return true;
}

bool TcpClient::SetBlocking() { return SetMode(true); }

bool TcpClient::SetNonBlocking() { return SetMode(false); }

bool TcpClient::HasData() const {
  int waiting = 0;
  return socket_ >= 0 && ioctl(socket_, FIONREAD, &waiting) == 0 && waiting > 0;
}

bool TcpClient::IsConnected() { return platform::IsSocketConnected(socket_); }

// Passes on recv's result: the byte count, 0 when the peer has closed its side, or -1 with
// last_socket_error_ set but no error text.
int TcpClient::Receive(void* buffer, size_t size) {
  ssize_t received = recv(socket_, buffer, size, 0);
  if (received < 0) last_socket_error_ = errno;
  return static_cast<int>(received);
}

int TcpClient::ReadTimed(void* buffer, size_t size, uint32_t timeout_ms) {
  if (socket_ < 0) return 0;
  // A zero time-out would end the loop below at once, so bytes already waiting are fetched here.
  if (timeout_ms == 0 && HasData()) return Receive(buffer, size);
  // Each pass looks again after a wait that ends when bytes arrive, the peer goes, the
  // HostShutdownEvent is set or the time-out passes, whichever comes first.
  platform::Event* shutdown = &platform::HostShutdownEvent();
  uint32_t start = platform::TickCount();
  while (IsConnected()) {
    uint32_t remaining = platform::TicksRemaining(start, timeout_ms);
    if (remaining == 0) break;
    // Looked at before the shutdown event, so bytes that have arrived are still delivered.
    if (HasData()) return Receive(buffer, size);
    if (shutdown->IsSet()) break;
    pollfd entry{socket_, POLLIN, 0};
    if (platform::WaitForEvents({shutdown}, {&entry, 1}, remaining) == platform::kWaitFailed) {
      break;
    }
  }
  // 0 stands alike for a time-out, a lost connection, a shutdown and a failed wait.
  return 0;
}

int TcpClient::Send(const void* data, size_t length) {
  if (length == 0) return 0;
  const char* bytes = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < length) {
    // send may take only part: of 5000 bytes, 3000 accepted leave 2000 for the next pass.
    // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a signal that by
    // default ends the process.
    ssize_t result = send(socket_, bytes + sent, length - sent, MSG_NOSIGNAL);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) {
      last_socket_error_ = result < 0 ? errno : EPIPE;
      SetError(kLinkSendFailed, "Socket Error Sending %d", kLinkSendFailed);
      SetReason(last_socket_error_);
      return -1;
    }
    sent += static_cast<size_t>(result);
  }
  return static_cast<int>(sent);
}

}  // namespace qvx

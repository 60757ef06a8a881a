/*
 * Serves one accepted connection with blocking socket calls. The server's connection thread calls
 * Attach first, then sets the socket time-outs and calls Run or RunRefused; both of these wait for
 * input before they answer. Reads given a number of seconds first go through NotReadableWithin,
 * which watches the socket together with the wake events collected since Attach. With 0 seconds
 * that wait is skipped, so a wake event does not end the read and only the socket's own receive
 * time-out bounds it.
 */
#include "server/ws_session.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "platform/socket_liveness.h"
#include "server/ws_server.h"

namespace qvx {
namespace {

constexpr int kDefaultLineSize = 100;
constexpr int kRefusedReadSize = 256;
constexpr int kDrainChunk = 256;

bool SetTimeoutOption(int socket, int option, int milliseconds) {
  timeval time{};
  time.tv_sec = milliseconds / 1000;
  // The remainder keeps tv_usec below one million, as the socket option requires: 1500 ms becomes
  // 1 s and 500000 µs.
  time.tv_usec = (milliseconds % 1000) * 1000;
  return setsockopt(socket, SOL_SOCKET, option, &time, sizeof time) == 0;
}

}  // namespace

WSSession::WSSession() = default;

WSSession::~WSSession() = default;

void WSSession::Attach(int socket, const sockaddr_in& peer_address, WSServer* server) {
  socket_ = socket;
  peer_address_ = peer_address;
  server_ = server;
  if (server != nullptr) WakeAlsoOn(&server->GoingOfflineEvent());
}

void WSSession::Run() {
  char line[kDefaultLineSize];
  if (ReadLine(line, sizeof line) > 0) {
    // Closing a socket that still holds unread input makes TCP send a reset, which can destroy the
    // reply before the peer has read it.
    Drain();
    SendText("Connect Successful ... Now Disconnecting.");
  }
}

void WSSession::RunRefused() {
  char scratch[kRefusedReadSize];
  // Only the arrival of input counts, not its content. A peer that closes or stays silent past the
  // receive time-out gets no answer.
  if (Receive(scratch, sizeof scratch - 1) > 0) {
    SendText("Too Many Connections, Please Try Later.");
  }
}

int WSSession::SendRaw(const char* data, int length, int flags) {
  size_t count = length < 0 ? std::strlen(data) : static_cast<size_t>(length);
  return static_cast<int>(send(socket_, data, count, flags | MSG_NOSIGNAL));
}

int WSSession::SendBytes(const char* data, int length) { return SendRaw(data, length, 0); }

int WSSession::SendText(const std::string& text) { return SendBytes(text.c_str(), -1); }

int WSSession::ReceiveTimed(char* buffer, int size, int seconds) {
  // This 0 looks the same to the caller as recv's 0 for a closed peer; IsConnected can tell the
  // two apart.
  if (seconds > 0 && NotReadableWithin(seconds, 0)) return 0;
  return static_cast<int>(recv(socket_, buffer, static_cast<size_t>(size), 0));
}

int WSSession::Receive(char* buffer, int size) { return ReceiveTimed(buffer, size, 0); }

bool WSSession::SetReceiveTimeout(int milliseconds) {
  return SetTimeoutOption(socket_, SO_RCVTIMEO, milliseconds);
}

bool WSSession::SetSendTimeout(int milliseconds) {
  return SetTimeoutOption(socket_, SO_SNDTIMEO, milliseconds);
}

bool WSSession::SetNonBlocking(bool flag) {
  int value = flag ? 1 : 0;
  return ioctl(socket_, FIONBIO, &value) == 0;
}

// Peeks first and then consumes only up to the line end it found. With "AB\r\nCD" waiting, the
// peek gives 6 bytes, the CR is found at i = 2, take becomes 4 and "CD" stays in the socket. The
// wait of `seconds` applies to each pass, not to the whole line.
int WSSession::ReadLineTimed(char* buffer, int size, int seconds) {
  if (size < 1) return 0;
  buffer[0] = '\0';
  // One byte is held back so that the terminator at at[got] fits even when the buffer fills up.
  int room = size - 1;
  int total = 0;
  while (room > 0) {
    if (seconds > 0 && NotReadableWithin(seconds, 0)) break;
    char* at = buffer + total;
    int peeked = static_cast<int>(recv(socket_, at, static_cast<size_t>(room), MSG_PEEK));
    if (peeked < 1) break;
    int take = peeked;
    bool line_end = false;
    for (int i = 0; i + 1 < peeked; ++i) {
      if (at[i] == '\r' && at[i + 1] == '\n') {
        take = i + 2;
        line_end = true;
        break;
      }
    }
    int got = static_cast<int>(recv(socket_, at, static_cast<size_t>(take), 0));
    if (got < 1) break;
    at[got] = '\0';
    total += got;
    room -= got;
    if (line_end && got == take) return total;
  }
  return total;
}

int WSSession::ReadLine(char* buffer, int size) { return ReadLineTimed(buffer, size, 0); }

bool WSSession::HasData() {
  int waiting = 0;
  return ioctl(socket_, FIONREAD, &waiting) == 0 && waiting > 0;
}

int WSSession::Drain() {
  char scratch[kDrainChunk];
  // Asking before each read keeps the blocking recv from waiting once the waiting bytes are gone.
  while (HasData()) {
    if (Receive(scratch, sizeof scratch) <= 0) break;
  }
  return 0;
}

bool WSSession::NotReadableWithin(int seconds, int microseconds) {
  pollfd watched{socket_, POLLIN, 0};
  // 2 seconds and 500000 µs give 2500 ms; a part below 1000 µs is dropped.
  const int timeout_ms = seconds * 1000 + microseconds / 1000;
  int result =
      platform::WaitForEvents(wake_events_, {&watched, 1}, static_cast<uint32_t>(timeout_ms));
  // Without a wake descriptor (the process has run out of them) the socket alone is waited for.
  if (result == platform::kWaitFailed) return poll(&watched, 1, timeout_ms) != 1;
  return result != platform::kWaitDescriptorReady;
}

bool WSSession::WaitForWake(uint32_t timeout_ms) {
  int result = platform::WaitForEvents(wake_events_, timeout_ms);
  // Without a wake descriptor the time-out is waited out all the same.
  if (result == platform::kWaitFailed) poll(nullptr, 0, static_cast<int>(timeout_ms));
  return result >= 0;
}

std::string WSSession::GetPeerAddressText() const {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer_address_.sin_addr, text, sizeof text);
  return text;
}

bool WSSession::IsConnected() { return platform::IsSocketConnected(socket_); }

}  // namespace qvx

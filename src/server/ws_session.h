// WSSession: the base of the object that handles one accepted connection. It holds the socket and
// the peer's address and offers blocking socket helpers with time-outs, a CR LF line reader and a
// liveness test. The timed waits also end, without reading, when the server goes off line or an
// event the session chose is set. Socket errors are seen only through the helpers' results (errno
// values); the helpers log nothing. A session is used by its own connection thread only: not
// thread-safe.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/event.h"

namespace qvx {

class WSServer;

inline constexpr int kInvalidSocket = -1;

class WSSession {
 public:
  WSSession();
  virtual ~WSSession();
  WSSession(const WSSession&) = delete;
  WSSession& operator=(const WSSession&) = delete;

  // Takes the connection that the server's connection thread hands over. The socket stays the
  // server's: the connection thread closes it after the handler returns. The server's going-off-
  // line event becomes a wake event of the session.
  void Attach(int socket, const sockaddr_in& peer_address, WSServer* server);

  // Handles a normal connection: reads one line, then answers and returns.
  virtual void Run();
  // Handles a connection that arrived over the server's connection limit.
  virtual void RunRefused();

  // One send call; a negative length sends the text up to its terminating zero. Returns the bytes
  // sent or -1. A peer that has gone never raises SIGPIPE.
  int SendRaw(const char* data, int length, int flags);
  int SendBytes(const char* data, int length);
  // Sends `text` up to its first NUL.
  int SendText(const std::string& text);
  // With seconds > 0, returns 0 without reading when nothing arrives within that time or a wake
  // event is set; otherwise one recv of at most `size` bytes: bytes read, 0 when the peer closed,
  // -1 on error.
  int ReceiveTimed(char* buffer, int size, int seconds);
  int Receive(char* buffer, int size);
  bool SetReceiveTimeout(int milliseconds);
  bool SetSendTimeout(int milliseconds);
  bool SetNonBlocking(bool flag);
  // Reads one line ending in CR LF into `buffer` (at most size - 1 bytes and a terminating zero)
  // and leaves what follows the LF unread. Returns the bytes read; without a line end, what was
  // read before the wait of `seconds` (0: the socket's own time-out) ran out or the peer closed.
  int ReadLineTimed(char* buffer, int size, int seconds);
  int ReadLine(char* buffer, int size);
  // True when bytes are waiting to be read.
  bool HasData();
  // Reads and drops what is waiting. Returns 0.
  int Drain();
  // True unless the socket becomes readable within the time (a time-out, an error or a wake event
  // that is set gives true).
  bool NotReadableWithin(int seconds, int microseconds);
  std::string GetPeerAddressText() const;
  // True while the peer is connected: false once it has closed its end or the socket failed.
  bool IsConnected();

  int socket() const { return socket_; }

 protected:
  WSServer* server() const { return server_; }
  // The timed waits also end when `event`, which must outlive the session, is set.
  void WakeAlsoOn(platform::Event* event) { wake_events_.push_back(event); }
  // Waits until a wake event is set or the time-out passes; true when one is set.
  bool WaitForWake(uint32_t timeout_ms);

 private:
  int socket_ = kInvalidSocket;
  sockaddr_in peer_address_{};
  WSServer* server_ = nullptr;
  std::vector<platform::Event*> wake_events_;
};

}  // namespace qvx

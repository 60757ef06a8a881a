// A listening TCP socket on an ephemeral loopback port, for tests that play a peer which takes
// connections and does nothing else. One owner; not copyable.
#pragma once

namespace qvx::testing {

class Listener {
 public:
  explicit Listener(int backlog = 8);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // The next connection's socket, or -1 when none came within `timeout_ms` (-1: no limit).
  int Accept(int timeout_ms = -1);
  void CloseListening();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace qvx::testing

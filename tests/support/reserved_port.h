// A loopback port that the test holds for as long as the object lives: bound, never listening.
// A client that connects to it is refused; no other test is handed it, since the system gives
// port 0 only ports that nothing is bound to; and a server that sets SO_REUSEADDR before it binds,
// as this system's servers do, may still listen on it. One owner; not copyable.
#pragma once

namespace qvx::testing {

class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace qvx::testing

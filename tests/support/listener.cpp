/*
 * Opens a loopback listening socket in the constructor and hands out accepted connections, which
 * the caller must close.
 */
#include "support/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvx::testing {

Listener::Listener(int backlog) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still zero, so the kernel picks a free one; getsockname below reads
  // it back.
  bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(fd_, backlog);
  socklen_t length = sizeof(address);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

Listener::~Listener() { CloseListening(); }

int Listener::Accept(int timeout_ms) {
  pollfd wanted{fd_, POLLIN, 0};
  // A timeout gives 0 and an error gives -1; both end as -1 here.
  if (poll(&wanted, 1, timeout_ms) != 1) return -1;
  return accept(fd_, nullptr, nullptr);
}

void Listener::CloseListening() {
  if (fd_ >= 0) close(fd_);
  // Makes a second call, such as the destructor's, do nothing.
  fd_ = -1;
}

}  // namespace qvx::testing

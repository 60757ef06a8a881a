/*
 * Combines a poll with a peek because neither settles it alone: a peer's close makes the socket
 * readable, just as data does, and only the peek tells them apart. Peeking leaves the byte for the
 * real reader.
 */
#include "platform/socket_liveness.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace qvx::platform {
namespace {

// Errors of a one-byte peek after which the connection counts as gone.
bool IsPeerGoneError(int error) {
  switch (error) {
    case EINTR:
    case EFAULT:
    case EINVAL:
    case EBADF:
    case ENOTSOCK:
    case EMSGSIZE:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case EISCONN:
    case ENOTCONN:
    case ESHUTDOWN:
    case EPIPE:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsSocketConnected(int socket) {
  pollfd entry{socket, POLLIN, 0};
  int ready = poll(&entry, 1, 0);
  if (ready < 0 && (errno == EBADF || errno == ENOTSOCK || errno == ENETDOWN)) return false;
  if (ready > 0 && (entry.revents & POLLNVAL) != 0) return false;
  char byte = 0;
  ssize_t peeked = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return !IsPeerGoneError(errno);
    peeked = 0;
  }
  // Readable with nothing to peek is the close; a quiet socket has ready 0 and counts as
  // connected.
  return peeked > 0 || ready <= 0;
}

}  // namespace qvx::platform

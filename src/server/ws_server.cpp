#include "server/ws_server.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>

#include "platform/system_error.h"
#include "shared/logger.h"

namespace qvx {
namespace {

constexpr int kDefaultBacklog = 5;
constexpr int kMaxConnectionsLimit = 32000;

void CloseSocket(int socket) {
  shutdown(socket, SHUT_RDWR);
  close(socket);
}

// accept errors that belong to the one connection being accepted (it was reset, or its network
// failed before it could be taken): the next accept serves the others.
bool IsConnectionAcceptError(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

int ConnectOnce(int port, const char* address) {
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return 1;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &target.sin_addr);
  int result = connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 ? 0 : 2;
  CloseSocket(socket);
  return result;
}

WSServer::WSServer() = default;

WSServer::~WSServer() {
  SetGoingOffline();
  StopAccept();
  if (listen_socket_ != kInvalidSocket) {
    // The shutdown also ends an accept thread that StopAccept had to abandon.
    shutdown(listen_socket_, SHUT_RDWR);
    accept_thread_.WaitForExit(platform::kInfinite);
    close(listen_socket_);
  }
}

int WSServer::Listen(int port) { return ListenOn(port, kDefaultBacklog, AF_INET, INADDR_ANY); }

int WSServer::ListenOn(int port, int backlog, int family, uint32_t address) {
  address_ = sockaddr_in{};
  address_.sin_family = static_cast<sa_family_t>(family);
  address_.sin_port = htons(static_cast<uint16_t>(port));
  address_.sin_addr.s_addr = htonl(address);

  listen_socket_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol_);
  if (listen_socket_ < 0) {
    listen_socket_ = kInvalidSocket;
    SetLastError(port, platform::SystemErrorText(errno));
    return 2;
  }
  // Lets a restarted server bind while connections of the previous one sit in TIME_WAIT.
  int reuse = 1;
  setsockopt(listen_socket_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (bind(listen_socket_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0) {
    SetLastError(port, platform::SystemErrorText(errno));
    return 3;
  }
  if (listen(listen_socket_, backlog) != 0) {
    SetLastError(port, platform::SystemErrorText(errno));
    return 4;
  }

  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(listen_socket_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.sin_port);
  return 0;
}

int WSServer::StartAccept() {
  if (running_) return 1;
  // A previous accept thread has been told to stop, or has failed, and is ending.
  accept_thread_.WaitForExit(platform::kInfinite);
  stop_requested_ = false;
  if (!accept_thread_.Create([this] { AcceptConnections(); })) {
    SetLastError(port_, "the accept thread could not be started");
    return 1;
  }
  running_ = true;
  accept_thread_.Resume();
  return 0;
}

void WSServer::SetLastError(int port, const std::string& reason) {
  last_error_text_ = "Port " + std::to_string(port) + ": " + reason;
}

int WSServer::StopAccept() {
  if (!running_) return 0;
  running_ = false;
  stop_requested_ = true;
  ConnectOnce(port_, "127.0.0.1");
  if (accept_thread_.WaitForExit(stop_accept_wait_ms_)) return 0;
  // The thread is left to end by itself; the shut-down socket no longer accepts and makes its
  // blocked accept return.
  shutdown(listen_socket_, SHUT_RDWR);
  return 1;
}

int WSServer::SetMaxConnections(int n) {
  if (n < 1 || n > kMaxConnectionsLimit) return -1;
  max_connections_ = n;
  return n;
}

void WSServer::WaitForConnectionThreads() {
  // An accept thread that StopAccept abandoned could still start one; its socket is shut down,
  // so it ends soon.
  if (!running_) accept_thread_.WaitForExit(platform::kInfinite);
  connection_threads_.JoinAll();
}

void WSServer::AcceptConnections() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int accepted =
        accept4(listen_socket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    int error = errno;
    if (stop_requested_) {
      if (accepted >= 0) CloseSocket(accepted);
      running_ = false;
      stop_requested_ = false;
      return;
    }
    if (accepted < 0) {
      if (IsConnectionAcceptError(error)) continue;
      running_ = false;
      stop_requested_ = false;
      return;
    }
    int prior = GetConnectionCount();
    ConnectionStart start{accepted, peer, prior >= max_connections_};
    GetLogger().Log(
        " WSServer::AcceptConnections Has Set Max Connection flag to %s with %d sockets prior to "
        "this connection.",
        start.over_limit ? "TRUE " : "FALSE ", prior);
    StartConnectionThread(start);
  }
}

void WSServer::StartConnectionThread(const ConnectionStart& start) {
  if (!connection_threads_.Start([this, start] { ConnectionThread(start); })) {
    CloseSocket(start.socket);
  }
}

std::unique_ptr<WSSession> WSServer::CreateSessionSafely() {
  try {
    return CreateSession();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void WSServer::CountConnection(int delta) {
  platform::MutexLock lock(count_mutex_);
  connection_count_ += delta;
  if (connection_count_ == 0) {
    no_connections_.Set();
  } else {
    no_connections_.Reset();
  }
}

void WSServer::ConnectionThread(const ConnectionStart& start) {
  if (std::unique_ptr<WSSession> session = CreateSessionSafely()) {
    session->Attach(start.socket, start.peer_address, this);
    CountConnection(1);
    session->SetReceiveTimeout(kSocketTimeoutMs);
    session->SetSendTimeout(kSocketTimeoutMs);
    // Every message to a terminal is one whole frame that it waits for.
    int no_delay = 1;
    setsockopt(start.socket, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    try {
      if (start.over_limit) {
        session->RunRefused();
      } else {
        session->Run();
      }
    } catch (const std::exception& e) {
      GetLogger().Log(" WSServer::ConnectionThread Session Ended by [%s]", e.what());
    }
    CountConnection(-1);
  }
  CloseSocket(start.socket);
}

}  // namespace qvx

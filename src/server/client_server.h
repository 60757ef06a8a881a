// ClientServer: the TCP server that the point-of-sale terminals connect to, a WSServer on the
// port of the Client.Port setting with at most 200 live connections, whose sessions are
// ClientSession objects. Created, started and deleted on the owning thread; the destructor makes
// every session go off line and waits until all of them have ended.
#pragma once

#include <memory>

#include "server/ws_server.h"

namespace qvx {

class ClientServer : public WSServer {
 public:
  static constexpr int kMaxClientConnections = 200;

  ClientServer();
  ~ClientServer() override;

  // Listens on CurrentSettings().client_port and starts accepting: the Listen code 2 to
  // 4 when listening failed, else the result of StartAccept (0 started, 1 not started).
  int Start();

 protected:
  std::unique_ptr<WSSession> CreateSession() override;
};

}  // namespace qvx

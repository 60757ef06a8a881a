/*
 * Gives a WSServer its connection limit, port and session type.
 */
#include "server/client_server.h"

#include "server/client_session.h"
#include "shared/settings.h"

namespace qvx {

ClientServer::ClientServer() { SetMaxConnections(kMaxClientConnections); }

ClientServer::~ClientServer() {
  // The flag comes first so that sessions start to leave, and accepting stops before the wait so
  // that no new ones join them.
  SetGoingOffline();
  StopAccept();
  WaitForConnectionThreads();
}

int ClientServer::Start() {
  int listened = Listen(CurrentSettings().client_port);
  if (listened != 0) return listened;
  return StartAccept();
}

std::unique_ptr<WSSession> ClientServer::CreateSession() {
  return std::make_unique<ClientSession>();
}

}  // namespace qvx

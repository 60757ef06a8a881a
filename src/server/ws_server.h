// WSServer: a small threaded TCP server. It listens on one port, runs one accept thread and one
// thread per accepted connection, counts the live connections and marks connections that arrive
// while the connection limit is reached, whose sessions then run the refusal handler.
// Listen, StartAccept, StopAccept and the destructors run on the owning thread; any thread may
// read the count (under its lock) and the flags, which are atomics or events, or wait on them.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/thread_group.h"
#include "platform/worker_thread.h"
#include "server/ws_session.h"

namespace qvx {

// Opens a TCP connection to `address`:`port` and closes it at once. 0 when the connection was
// made, 1 when no socket could be created, 2 when the connect failed.
int ConnectOnce(int port, const char* address);

class WSServer {
 public:
  static constexpr int kDefaultMaxConnections = 20;
  static constexpr int kSocketTimeoutMs = 30000;
  static constexpr uint32_t kStopAcceptWaitMs = 5000;

  WSServer();
  // Sets the going-off-line flag, stops the accept thread and closes the listening socket. A
  // derived class runs WaitForConnectionThreads in its own destructor, before its part is gone.
  virtual ~WSServer();
  WSServer(const WSServer&) = delete;
  WSServer& operator=(const WSServer&) = delete;

  // ListenOn with backlog 5 on every IPv4 address.
  int Listen(int port);
  // 0 listening; 2 no socket; 3 bind failed; 4 listen failed. Port 0 listens on a port of the
  // system's choice, which GetPort then gives.
  int ListenOn(int port, int backlog, int family, uint32_t address);
  // 0 when the accept thread was started; 1 when it already runs or cannot be started.
  int StartAccept();
  // 0 when the accept thread was not running or ended in time; 1 when it did not end within
  // kStopAcceptWaitMs and was abandoned, after which the server accepts no connection any more.
  int StopAccept();
  int GetConnectionCount() const EXCLUDES(count_mutex_) {
    platform::MutexLock lock(count_mutex_);
    return connection_count_;
  }
  // True when no connection is live, or none is left within the time-out.
  bool WaitUntilNoConnections(uint32_t timeout_ms) { return no_connections_.Wait(timeout_ms); }
  // n from 1 to 32000 becomes the limit and is returned; otherwise -1 and the limit stays.
  int SetMaxConnections(int n);
  // The listening port, -1 until Listen succeeded.
  int GetPort() const { return port_; }
  // Why the last ListenOn or StartAccept failed: the port and the system's reason, as in
  // "Port 9000: Address already in use"; empty before any failure. Owning thread only.
  std::string GetLastErrorText() const { return last_error_text_; }
  bool IsGoingOffline() const { return going_offline_.IsSet(); }
  // Once set, stays set; sessions see it and end. The owner's stop sequence sets it.
  void SetGoingOffline() { going_offline_.Set(); }
  // Manual-reset, set with the going-off-line flag: the waits of the sessions end on it.
  platform::Event& GoingOfflineEvent() { return going_offline_; }

  void SetStopAcceptWaitForTesting(uint32_t milliseconds) { stop_accept_wait_ms_ = milliseconds; }

 protected:
  // A new session for one connection, or none.
  virtual std::unique_ptr<WSSession> CreateSession() = 0;

  // Returns when no connection thread uses this server any more. After StopAccept.
  void WaitForConnectionThreads();

 private:
  // What the accept thread hands to a new connection thread.
  struct ConnectionStart {
    int socket;
    sockaddr_in peer_address;
    bool over_limit;
  };

  // Keeps "Port <port>: <reason>" as the last error text.
  void SetLastError(int port, const std::string& reason);
  void AcceptConnections();
  void StartConnectionThread(const ConnectionStart& start);
  void ConnectionThread(const ConnectionStart& start);
  std::unique_ptr<WSSession> CreateSessionSafely();
  // Adds `delta` to the count of live connections.
  void CountConnection(int delta) EXCLUDES(count_mutex_);

  sockaddr_in address_{};
  int listen_socket_ = kInvalidSocket;
  int protocol_ = 0;
  platform::WorkerThread accept_thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<int> max_connections_{kDefaultMaxConnections};
  std::atomic<int> port_{-1};
  platform::Event going_offline_{platform::Event::Mode::kManualReset};
  std::atomic<uint32_t> stop_accept_wait_ms_{kStopAcceptWaitMs};
  std::string last_error_text_;

  mutable platform::Mutex count_mutex_;
  int connection_count_ GUARDED_BY(count_mutex_) = 0;
  // Set while connection_count_ is 0; changed with the count under count_mutex_.
  platform::Event no_connections_{platform::Event::Mode::kManualReset, true};
  // Every connection thread is joined before the server goes, so none outlives it (or the
  // process's exit clean-up).
  platform::ThreadGroup connection_threads_;
};

}  // namespace qvx

#include "server/ws_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "platform/event.h"
#include "platform/worker_thread.h"
#include "shared/logger.h"
#include "support/log_and_clock.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qvx {
namespace {

using testing::WaitUntil;

using Handler = std::function<void(WSSession&)>;

// Runs the test's handler, or the base class's default handlers when there is none.
class HandlerSession : public WSSession {
 public:
  explicit HandlerSession(Handler handler) : handler_(std::move(handler)) {}
  void Run() override { handler_ ? handler_(*this) : WSSession::Run(); }

 private:
  Handler handler_;
};

class TestServer : public WSServer {
 public:
  explicit TestServer(Handler handler = nullptr) : handler_(std::move(handler)) {}
  ~TestServer() override {
    SetGoingOffline();
    StopAccept();
    WaitForConnectionThreads();
  }

 protected:
  std::unique_ptr<WSSession> CreateSession() override {
    return std::make_unique<HandlerSession>(handler_);
  }

 private:
  Handler handler_;
};

// A client end on 127.0.0.1, closed with the object.
class Client {
 public:
  explicit Client(int port, const char* address = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &target.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Everything until the server closes the connection.
  std::string ReadToEnd() {
    std::string all;
    char chunk[512];
    for (ssize_t got; (got = recv(fd_, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, got);
    return all;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of the orderly end.
  void Reset() {
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class WSServerTest : public ::testing::Test {
 protected:
  WSServerTest() : cwd_(dir_.path()) { MakeLogFolder(); }

  std::string LogText() { return testing::FlushedLog(); }

  // Listens on a free port of 127.0.0.1 and starts accepting.
  static void Start(TestServer& server) {
    ASSERT_EQ(server.ListenOn(0, 5, AF_INET, INADDR_LOOPBACK), 0);
    ASSERT_GT(server.GetPort(), 0);
    ASSERT_EQ(server.StartAccept(), 0);
  }

  testing::TempDir dir_;
  testing::ScopedWorkingDirectory cwd_;
};

const char kAcceptLine[] =
    " WSServer::AcceptConnections Has Set Max Connection flag to %s with %d sockets prior to "
    "this connection.";

std::string AcceptLine(bool over_limit, int prior) {
  char line[200];
  std::snprintf(line, sizeof line, kAcceptLine, over_limit ? "TRUE " : "FALSE ", prior);
  return line;
}

TEST_F(WSServerTest, DefaultHandlerAnswersOneLineAndCloses) {
  TestServer server;
  Start(server);
  Client client(server.GetPort());
  ASSERT_TRUE(client.connected());
  client.Send("hello\r\nand more");
  EXPECT_EQ(client.ReadToEnd(), "Connect Successful ... Now Disconnecting.");
  EXPECT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 0; }));
  EXPECT_NE(LogText().find(AcceptLine(false, 0)), std::string::npos);
}

TEST_F(WSServerTest, ConnectionOverTheLimitRunsTheRefusalHandler) {
  TestServer server;
  ASSERT_EQ(server.SetMaxConnections(1), 1);
  Start(server);
  Client first(server.GetPort());
  ASSERT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 1; }));

  Client second(server.GetPort());
  second.Send("x");
  EXPECT_EQ(second.ReadToEnd(), "Too Many Connections, Please Try Later.");

  first.Send("line\r\n");
  EXPECT_EQ(first.ReadToEnd(), "Connect Successful ... Now Disconnecting.");
  std::string log = LogText();
  EXPECT_NE(log.find(AcceptLine(false, 0)), std::string::npos);
  EXPECT_NE(log.find(AcceptLine(true, 1)), std::string::npos);
}

TEST_F(WSServerTest, SetMaxConnectionsAcceptsOnlyOneTo32000) {
  TestServer server;
  struct Case {
    int n;
    int result;
  };
  for (Case c : {Case{0, -1}, Case{-5, -1}, Case{32001, -1}, Case{32000, 32000}, Case{1, 1}}) {
    EXPECT_EQ(server.SetMaxConnections(c.n), c.result) << c.n;
  }
  // The limit is now 1: a second live connection is refused.
  Start(server);
  Client first(server.GetPort());
  ASSERT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 1; }));
  EXPECT_EQ(server.SetMaxConnections(0), -1);
  Client second(server.GetPort());
  second.Send("x");
  EXPECT_EQ(second.ReadToEnd(), "Too Many Connections, Please Try Later.");
}

TEST_F(WSServerTest, StopAndRestartTheAcceptThread) {
  TestServer server;
  EXPECT_EQ(server.StopAccept(), 0);  // never started
  Start(server);
  EXPECT_EQ(server.StartAccept(), 1);
  EXPECT_EQ(server.StopAccept(), 0);
  EXPECT_EQ(server.StopAccept(), 0);
  // The loopback connection that woke the accept thread got no thread and no log line.
  EXPECT_EQ(LogText().find("AcceptConnections"), std::string::npos);
  EXPECT_EQ(server.GetConnectionCount(), 0);

  ASSERT_EQ(server.StartAccept(), 0);
  Client client(server.GetPort());
  client.Send("again\r\n");
  EXPECT_EQ(client.ReadToEnd(), "Connect Successful ... Now Disconnecting.");
}

TEST_F(WSServerTest, ListenOnAPortInUseFailsButARestartAfterClosedConnectionsBinds) {
  int port;
  {
    TestServer first;
    Start(first);
    port = first.GetPort();
    TestServer rival;
    EXPECT_EQ(rival.ListenOn(port, 5, AF_INET, INADDR_LOOPBACK), 3);
    EXPECT_EQ(rival.GetLastErrorText(),
              "Port " + std::to_string(port) + ": Address already in use");

    // The server closes first, so its end of the connection stays in TIME_WAIT.
    Client client(port);
    client.Send("bye\r\n");
    EXPECT_EQ(client.ReadToEnd(), "Connect Successful ... Now Disconnecting.");
  }
  TestServer restarted;
  EXPECT_EQ(restarted.ListenOn(port, 5, AF_INET, INADDR_LOOPBACK), 0);
}

TEST_F(WSServerTest, StopAcceptAbandonsAnAcceptThreadThatCannotBeWoken) {
  // Listening on 127.0.0.2 only, the loopback wake-up on 127.0.0.1 is refused.
  TestServer server;
  ASSERT_EQ(server.ListenOn(0, 5, AF_INET, INADDR_LOOPBACK + 1), 0);
  ASSERT_EQ(server.StartAccept(), 0);
  server.SetStopAcceptWaitForTesting(50);
  EXPECT_EQ(server.StopAccept(), 1);
  Client late(server.GetPort(), "127.0.0.2");
  EXPECT_FALSE(late.connected());
}

TEST_F(WSServerTest, ThreadsThatCannotStartCloseTheConnectionAndTheServerGoesOn) {
  GetLogger();  // its writer thread is not one of the failures
  TestServer server;
  ASSERT_EQ(server.ListenOn(0, 5, AF_INET, INADDR_LOOPBACK), 0);
  platform::FailThreadCreationForTesting(1);
  EXPECT_EQ(server.StartAccept(), 1);
  ASSERT_EQ(server.StartAccept(), 0);

  platform::FailThreadCreationForTesting(1);
  Client dropped(server.GetPort());
  EXPECT_EQ(dropped.ReadToEnd(), "");

  Client served(server.GetPort());
  served.Send("ok\r\n");
  EXPECT_EQ(served.ReadToEnd(), "Connect Successful ... Now Disconnecting.");
}

// Runs `handler` on one connection and returns when it has finished.
class SessionProbe {
 public:
  explicit SessionProbe(Handler handler)
      : server_([this, handler](WSSession& session) {
          handler(session);
          done_.Set();
        }) {
    EXPECT_EQ(server_.ListenOn(0, 5, AF_INET, INADDR_LOOPBACK), 0);
    EXPECT_EQ(server_.StartAccept(), 0);
  }
  int port() const { return server_.GetPort(); }
  bool WaitDone() { return done_.Wait(10000); }

 private:
  platform::Event done_{platform::Event::Mode::kManualReset};
  TestServer server_;
};

TEST_F(WSServerTest, ReadLineTakesBytesUpToTheFirstLineEnd) {
  struct Case {
    std::string sent;
    int size;
    int result;
    std::string line;
    std::string rest;
  };
  const Case cases[] = {
      {"AB\r\nCD", 64, 4, "AB\r\n", "CD"},
      {"ABCDEF", 4, 3, "ABC", "DEF"},  // room for three bytes and the zero
      {"\r\n\r\n", 64, 2, "\r\n", "\r\n"},
  };
  for (const Case& c : cases) {
    int result = -1;
    std::string line, rest;
    SessionProbe probe([&](WSSession& session) {
      char buffer[64];
      std::memset(buffer, 'Z', sizeof buffer);
      result = session.ReadLineTimed(buffer, c.size, 5);
      line = buffer;  // up to the terminating zero
      char more[64];
      int got = session.ReceiveTimed(more, sizeof more, 5);
      rest.assign(more, got > 0 ? got : 0);
    });
    Client client(probe.port());
    client.Send(c.sent);
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(result, c.result) << c.sent;
    EXPECT_EQ(line, c.line) << c.sent;
    EXPECT_EQ(rest, c.rest) << c.sent;
  }
}

TEST_F(WSServerTest, IsConnectedFollowsThePeer) {
  for (bool reset : {false, true}) {
    platform::Event checked(platform::Event::Mode::kManualReset);
    platform::Event closed(platform::Event::Mode::kManualReset);
    bool idle = false, with_data = false, after_close = true;
    SessionProbe probe([&](WSSession& session) {
      idle = session.IsConnected();
      checked.Set();
      session.NotReadableWithin(5, 0);
      with_data = session.IsConnected() && session.HasData();
      session.Drain();
      checked.Set();
      closed.Wait(10000);
      session.NotReadableWithin(5, 0);
      after_close = session.IsConnected();
    });
    Client client(probe.port());
    ASSERT_TRUE(checked.Wait(10000));
    checked.Reset();
    client.Send("x");
    ASSERT_TRUE(checked.Wait(10000));
    reset ? client.Reset() : client.Close();
    closed.Set();
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_TRUE(idle);
    EXPECT_TRUE(with_data);
    EXPECT_FALSE(after_close) << (reset ? "reset" : "orderly close");
  }
}

TEST_F(WSServerTest, ReceiveTimedGivesZeroWhenNothingArrives) {
  int result = -1;
  SessionProbe probe([&](WSSession& session) {
    char buffer[16];
    result = session.ReceiveTimed(buffer, sizeof buffer, 1);
  });
  Client client(probe.port());
  ASSERT_TRUE(probe.WaitDone());
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace qvx

/*
 * Runs TcpClient against real sockets on the loopback address, with a Listener in the peer's role,
 * and checks return values together with the error code, text and reason. Several reads get a
 * limit of 600000 ms, so a test that finishes quickly shows that data, a close or an event ended
 * the wait, not the clock. The process-wide HostShutdownEvent has two parts here: its count of
 * waiters tells a helper thread that a read is blocked, and setting it ends a read, so whoever
 * sets it must reset it.
 */
#include "link/tcp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/link_events.h"
#include "support/listener.h"
#include "support/wait_until.h"

namespace qvx {
namespace {

using testing::Listener;
using testing::WaitUntil;

// Addresses are handed over in network byte order, while ports are passed as plain integers.
in_addr_t Loopback() { return htonl(INADDR_LOOPBACK); }

// Runs `action` on another thread as soon as a timed read of this process waits.
std::thread WhenAReadWaits(std::function<void()> action) {
  // A blocked read shows up in the waiter count of the shutdown event. EXPECT_TRUE does not stop
  // the thread, so the action still runs when no waiter appears. The caller must join the returned
  // thread before it goes out of scope.
  return std::thread([action] {
    EXPECT_TRUE(
        WaitUntil([] { return platform::HostShutdownEvent().WaitingCountForTesting() > 0; }));
    action();
  });
}

TEST(TcpClientTest, NewClientHasNoErrorAndNoConnection) {
  TcpClient client;
  EXPECT_EQ(client.GetErrorCode(), kLinkNoError);
  EXPECT_EQ(client.GetErrorText(), "");
  EXPECT_FALSE(client.IsConnected());
  char buffer[8];
  // Without a connection the read gives 0, the same value as a time-out, and not a negative error.
  EXPECT_EQ(client.ReadTimed(buffer, sizeof(buffer), 1000), 0);
}

TEST(TcpClientTest, NameThatDoesNotResolveGivesTheLookupError) {
  TcpClient client;
  // The top-level name .invalid is reserved and never resolves. The expected text is built from
  // the code the client reports, since that number is not fixed here.
  EXPECT_FALSE(client.ConnectByName("no-such-host.invalid", 54411, 1000));
  int code = client.GetErrorCode();
  EXPECT_NE(code, kLinkNoError);
  EXPECT_EQ(client.GetErrorText(),
            "DNS Lookup of 'no-such-host.invalid' Failed with Error " + std::to_string(code) + ".");
  EXPECT_FALSE(client.GetErrorReason().empty());
}

TEST(TcpClientTest, RefusedConnectFailsWith3006WithoutWaitingForTheTimeOut) {
  int port;
  {
    // The listener goes out of scope before the connect, which leaves a port number that nobody
    // listens on.
    Listener gone;
    port = gone.port();
  }
  TcpClient client;
  // A refusal must end the attempt long before this time-out.
  EXPECT_FALSE(client.ConnectByAddress(Loopback(), port, 600000));
  EXPECT_EQ(client.GetErrorCode(), kLinkConnectFailed);
  EXPECT_EQ(client.GetErrorText(), "Socket Error Trying to Connect Error 3006");
  EXPECT_EQ(client.GetErrorReason(), "Connection refused");
  EXPECT_FALSE(client.IsConnected());
}

TEST(TcpClientTest, ConnectThatNeverCompletesFailsWith3006AfterTheTimeOut) {
  // With its accept queue full, the listener drops further connection attempts unanswered.
  Listener full(0);
  TcpClient first, second;
  ASSERT_TRUE(first.ConnectByAddress(Loopback(), full.port(), 1000));
  // The result is left unchecked: this attempt only helps to fill the queue, and the test holds
  // whether or not it gets in.
  second.ConnectByAddress(Loopback(), full.port(), 100);
  TcpClient client;
  EXPECT_FALSE(client.ConnectByAddress(Loopback(), full.port(), 200));
  EXPECT_EQ(client.GetErrorCode(), kLinkConnectFailed);
  EXPECT_EQ(client.GetErrorText(), "Socket Error Trying to Connect Error 3006");
  // Code and text are the same as for a refusal; only the reason tells the two apart.
  EXPECT_EQ(client.GetErrorReason(), "Connection timed out");
}

TEST(TcpClientTest, SendAndReadTimedCarryBytesBothWays) {
  Listener listener;
  TcpClient client;
  ASSERT_TRUE(client.ConnectByName("127.0.0.1", listener.port(), 1000));
  int peer = listener.Accept();
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.Send("hello", 5), 5);
  char received[16] = {};
  // TCP may deliver the five bytes in pieces; MSG_WAITALL collects them all before the comparison.
  ASSERT_EQ(recv(peer, received, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(received, 5), "hello");

  // The peer has sent nothing yet, so the 10 ms run out. The check for kLinkNoError at the end
  // covers this time-out too.
  EXPECT_EQ(client.ReadTimed(received, sizeof(received), 10), 0);
  EXPECT_FALSE(client.HasData());
  ASSERT_EQ(send(peer, "answer", 6, 0), 6);
  // The buffer has room for 16 bytes, but the read returns with the 6 that are there and does not
  // wait for more.
  EXPECT_EQ(client.ReadTimed(received, sizeof(received), 5000), 6);
  EXPECT_EQ(std::string(received, 6), "answer");
  // Bytes that come while the read waits end it.
  std::thread answer = WhenAReadWaits([peer] { EXPECT_EQ(send(peer, "later", 5, 0), 5); });
  EXPECT_EQ(client.ReadTimed(received, sizeof(received), 600000), 5);
  answer.join();
  EXPECT_EQ(std::string(received, 5), "later");
  EXPECT_EQ(client.GetErrorCode(), kLinkNoError);
  close(peer);
}

TEST(TcpClientTest, PeerThatClosesIsSeenAtOnce) {
  Listener listener;
  TcpClient client;
  ASSERT_TRUE(client.ConnectByAddress(Loopback(), listener.port(), 1000));
  close(listener.Accept());
  char buffer[8];
  // Far longer than any test may take: a vanished peer ends the read at once.
  EXPECT_EQ(client.ReadTimed(buffer, sizeof(buffer), 600000), 0);
  // A 0 from ReadTimed could also be a time-out; IsConnected is what shows that the peer has gone.
  EXPECT_FALSE(client.IsConnected());
}

TEST(TcpClientTest, ReadTimedEndsWhenHostShutdownEventIsSet) {
  Listener listener;
  TcpClient client;
  ASSERT_TRUE(client.ConnectByAddress(Loopback(), listener.port(), 1000));
  int peer = listener.Accept();
  // The event is manual-reset, so it is still set when the read begins and ends it without a wait.
  platform::HostShutdownEvent().Set();
  char buffer[8];
  EXPECT_EQ(client.ReadTimed(buffer, sizeof(buffer), 600000), 0);
  // Left set, the event would end the next read before it could be seen waiting.
  platform::HostShutdownEvent().Reset();
  // Set while the read waits.
  std::thread shutdown = WhenAReadWaits([] { platform::HostShutdownEvent().Set(); });
  EXPECT_EQ(client.ReadTimed(buffer, sizeof(buffer), 600000), 0);
  shutdown.join();
  platform::HostShutdownEvent().Reset();
  // A shutdown ends the wait only; the connection stays open.
  EXPECT_TRUE(client.IsConnected());
  close(peer);
}

TEST(TcpClientTest, SendOfNothingSendsNothingAndKeepsTheErrorState) {
  TcpClient client;
  EXPECT_EQ(client.Send("", 0), 0);
  EXPECT_EQ(client.GetErrorCode(), kLinkNoError);
  EXPECT_EQ(client.GetErrorText(), "");
}

TEST(TcpClientTest, SendWithoutConnectionFailsWith3003) {
  TcpClient client;
  EXPECT_EQ(client.Send("x", 1), -1);
  EXPECT_EQ(client.GetErrorCode(), kLinkSendFailed);
  EXPECT_EQ(client.GetErrorText(), "Socket Error Sending 3003");
}

TEST(TcpClientTest, ClientConnectsAgainAfterClose) {
  Listener listener;
  TcpClient client;
  ASSERT_TRUE(client.ConnectByAddress(Loopback(), listener.port(), 1000));
  close(listener.Accept());
  EXPECT_TRUE(client.Close());
  // Closing a client that is already closed succeeds as well.
  EXPECT_TRUE(client.Close());
  ASSERT_TRUE(client.ConnectByAddress(Loopback(), listener.port(), 1000));
  int peer = listener.Accept();
  EXPECT_TRUE(client.IsConnected());
  close(peer);
}

}  // namespace
}  // namespace qvx

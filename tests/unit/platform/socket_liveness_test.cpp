/*
 * Checks that IsSocketConnected tells a closed peer from a quiet one without taking bytes or
 * changing the descriptor's mode. It is asked about ends_[0] of a Unix socket pair, while ends_[1]
 * plays the peer.
 */
#include "platform/socket_liveness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvx::platform {
namespace {

class SocketLivenessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0); }
  void TearDown() override {
    for (int end : ends_) {
      if (end >= 0) close(end);
    }
  }

  void ClosePeer() {
    close(ends_[1]);
    // Keeps TearDown from closing the same number twice.
    ends_[1] = -1;
  }

  int ends_[2] = {-1, -1};
};

TEST_F(SocketLivenessTest, AQuietOrTalkingPeerIsConnectedAndNothingIsConsumed) {
  EXPECT_TRUE(IsSocketConnected(ends_[0]));
  ASSERT_EQ(write(ends_[1], "x", 1), 1);
  EXPECT_TRUE(IsSocketConnected(ends_[0]));
  char byte = 0;
  // The byte is still there to read, so the check before it only looked.
  EXPECT_EQ(read(ends_[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

TEST_F(SocketLivenessTest, AClosedPeerOrAnInvalidDescriptorIsGone) {
  ClosePeer();
  EXPECT_FALSE(IsSocketConnected(ends_[0]));
  EXPECT_FALSE(IsSocketConnected(-1));
}

TEST_F(SocketLivenessTest, TheSocketKeepsItsBlockingMode) {
  const int blocking = fcntl(ends_[0], F_GETFL);
  // The answer is ignored here; only the flags before and after count.
  IsSocketConnected(ends_[0]);
  EXPECT_EQ(fcntl(ends_[0], F_GETFL), blocking);
  ASSERT_EQ(fcntl(ends_[0], F_SETFL, blocking | O_NONBLOCK), 0);
  IsSocketConnected(ends_[0]);
  EXPECT_EQ(fcntl(ends_[0], F_GETFL), blocking | O_NONBLOCK);
}

}  // namespace
}  // namespace qvx::platform

/*
 * Checks how WaitWithMessagePump shares its time between events and the pump installed with
 * SetMessagePump. The pumps here count their calls and block on the wake descriptor, set the event
 * themselves or return false to quit. The installed pump outlives a test's local variables, so the
 * fixture removes it after each test.
 */
#include "platform/message_pump.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "support/wait_until.h"

namespace qvx::platform {
namespace {

using testing::WaitUntil;

// True when `fd` becomes readable within 20 s: a pump that blocks as a message loop does, with
// no message ever arriving.
bool BlockUntilReadable(int fd) {
  pollfd wake{fd, POLLIN, 0};
  // poll gives 1 when the descriptor is ready, 0 after the time limit and -1 on an error.
  return poll(&wake, 1, 20000) == 1;
}

class WaitWithMessagePumpTest : public ::testing::Test {
 protected:
  void TearDown() override { SetMessagePump(nullptr); }
};

TEST_F(WaitWithMessagePumpTest, SignalledHandleReturnsAfterWaitingMessagesAreDispatched) {
  // The second event starts set, yet the pump must get one turn, with a wake descriptor that is
  // readable already, before index 1 is returned.
  Event a(Event::Mode::kManualReset), b(Event::Mode::kManualReset, true);
  int dispatched = 0;
  bool woken = false;
  SetMessagePump([&](int wake_fd) {
    ++dispatched;
    woken = BlockUntilReadable(wake_fd);
    return true;
  });
  EXPECT_EQ(WaitWithMessagePump({&a, &b}), 1);
  EXPECT_EQ(dispatched, 1);
  EXPECT_TRUE(woken);
}

TEST_F(WaitWithMessagePumpTest, EventSetByAnotherThreadWakesABlockedPump) {
  Event started(Event::Mode::kAutoReset);
  int pumped = 0;
  bool woken = false;
  SetMessagePump([&](int wake_fd) {
    ++pumped;
    woken = BlockUntilReadable(wake_fd);
    return true;
  });
  std::thread starter([&] {
    EXPECT_TRUE(WaitUntil([&] { return started.WaitingCountForTesting() == 1; }));
    started.Set();
  });
  EXPECT_EQ(WaitWithMessagePump({&started}), 0);
  starter.join();
  EXPECT_EQ(pumped, 1);
  EXPECT_TRUE(woken);
  EXPECT_FALSE(started.IsSet());
}

TEST_F(WaitWithMessagePumpTest, PumpKeepsRunningUntilAnotherThreadSignals) {
  Event started(Event::Mode::kAutoReset);
  int dispatched = 0;
  SetMessagePump([&](int) {
    // This pump never blocks, so it is called again and again; the fifth call sets the event.
    if (++dispatched == 5) started.Set();
    return true;
  });
  EXPECT_EQ(WaitWithMessagePump({&started}), 0);
  EXPECT_GE(dispatched, 5);
}

TEST_F(WaitWithMessagePumpTest, QuitMessageEndsTheWaitWithMinusOne) {
  Event never(Event::Mode::kManualReset);
  int calls = 0;
  // Calls 1 and 2 return true and the third returns false, which ends the wait although the event
  // was never set.
  SetMessagePump([&](int) { return ++calls < 3; });
  EXPECT_EQ(WaitWithMessagePump({&never}), -1);
  EXPECT_EQ(calls, 3);
}

TEST_F(WaitWithMessagePumpTest, WithoutPumpItIsAPlainWait) {
  Event done(Event::Mode::kAutoReset);
  // The set may come before the wait or during it; an auto-reset event stays set until a wait
  // takes it.
  std::thread setter([&] { done.Set(); });
  EXPECT_EQ(WaitWithMessagePump({&done}), 0);
  setter.join();
}

}  // namespace
}  // namespace qvx::platform

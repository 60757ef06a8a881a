#include "platform/message_pump.h"

#include <gtest/gtest.h>

#include <thread>

namespace qvx::platform {
namespace {

class WaitWithMessagePumpTest : public ::testing::Test {
 protected:
  void TearDown() override { SetMessagePump(nullptr); }
};

TEST_F(WaitWithMessagePumpTest, SignalledHandleReturnsAfterWaitingMessagesAreDispatched) {
  Event a(Event::Mode::kManualReset), b(Event::Mode::kManualReset, true);
  int dispatched = 0;
  SetMessagePump([&] {
    ++dispatched;
    return true;
  });
  EXPECT_EQ(WaitWithMessagePump({&a, &b}), 1);
  EXPECT_EQ(dispatched, 1);
}

TEST_F(WaitWithMessagePumpTest, PumpKeepsRunningUntilAnotherThreadSignals) {
  Event started(Event::Mode::kAutoReset);
  int dispatched = 0;
  SetMessagePump([&] {
    if (++dispatched == 5) started.Set();
    return true;
  });
  EXPECT_EQ(WaitWithMessagePump({&started}), 0);
  EXPECT_GE(dispatched, 5);
}

TEST_F(WaitWithMessagePumpTest, QuitMessageEndsTheWaitWithMinusOne) {
  Event never(Event::Mode::kManualReset);
  int calls = 0;
  SetMessagePump([&] { return ++calls < 3; });
  EXPECT_EQ(WaitWithMessagePump({&never}), -1);
  EXPECT_EQ(calls, 3);
}

TEST_F(WaitWithMessagePumpTest, WithoutPumpItIsAPlainWait) {
  Event done(Event::Mode::kAutoReset);
  std::thread setter([&] { done.Set(); });
  EXPECT_EQ(WaitWithMessagePump({&done}), 0);
  setter.join();
}

}  // namespace
}  // namespace qvx::platform

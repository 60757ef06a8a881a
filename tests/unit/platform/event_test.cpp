#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qvx::platform {
namespace {

using Mode = Event::Mode;

// Starts `count` threads waiting on `event`; returns how many were released within `ms`.
int ReleasedWaiters(Event& event, int count, void (Event::*signal)(), uint32_t ms = 300) {
  std::atomic<int> waiting{0}, released{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      ++waiting;
      if (event.Wait(ms)) ++released;
    });
  }
  while (waiting < count) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  (event.*signal)();
  for (auto& t : threads) t.join();
  return released;
}

TEST(EventTest, ManualSetReleasesEveryWaiterAndStaysSet) {
  Event event(Mode::kManualReset);
  EXPECT_EQ(ReleasedWaiters(event, 4, &Event::Set), 4);
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.Wait(0));
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, AutoSetReleasesOneWaiterAndClears) {
  Event event(Mode::kAutoReset);
  EXPECT_EQ(ReleasedWaiters(event, 3, &Event::Set), 1);
  EXPECT_FALSE(event.IsSet());

  event.Set();
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, PulseReleasesCurrentWaitersAndLeavesEventClear) {
  Event manual(Mode::kManualReset);
  EXPECT_EQ(ReleasedWaiters(manual, 3, &Event::Pulse), 3);
  EXPECT_FALSE(manual.IsSet());

  Event automatic(Mode::kAutoReset);
  EXPECT_EQ(ReleasedWaiters(automatic, 3, &Event::Pulse), 1);
  EXPECT_FALSE(automatic.IsSet());

  Event nobody_waiting(Mode::kManualReset);
  nobody_waiting.Pulse();
  EXPECT_FALSE(nobody_waiting.Wait(0));
}

TEST(EventTest, WaitForEventsGivesLowestSignalledIndexOrTimeout) {
  Event a(Mode::kAutoReset), b(Mode::kManualReset), c(Mode::kAutoReset);
  EXPECT_EQ(WaitForEvents({&a, &b, &c}, 20), kWaitTimeout);

  c.Set();
  b.Set();
  EXPECT_EQ(WaitForEvents({&a, &b, &c}, 0), 1);
  b.Reset();
  EXPECT_EQ(WaitForEvents({&a, &b, &c}, 0), 2);
  EXPECT_EQ(WaitForEvents({&a, &b, &c}, 0), kWaitTimeout);

  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.Set();
  });
  EXPECT_EQ(WaitForEvents({&a, &b, &c}, kInfinite), 2);
  setter.join();
  EXPECT_FALSE(c.IsSet());
}

}  // namespace
}  // namespace qvx::platform

#include "platform/event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/wait_until.h"

namespace qvx::platform {
namespace {

using Mode = Event::Mode;
using testing::WaitUntil;

// Starts `count` threads waiting on `event`, signals it once they all wait, and returns how many
// were released. A waiter that is not released gives up after `ms`.
int ReleasedWaiters(Event& event, int count, void (Event::*signal)(), uint32_t ms = 300) {
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      if (event.Wait(ms)) ++released;
    });
  }
  EXPECT_TRUE(WaitUntil([&] { return event.WaitingCountForTesting() == size_t(count); }));
  (event.*signal)();
  for (auto& t : threads) t.join();
  return released;
}

// A pipe whose read end a wait can watch.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_.data()), 0); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  pollfd ReadEnd() const { return {fds_[0], POLLIN, 0}; }
  void Write() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }

 private:
  std::array<int, 2> fds_{};
};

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
    WaitUntil([&] { return c.WaitingCountForTesting() == 1; });
    c.Set();
  });
  EXPECT_EQ(WaitForEvents({&a, &b, &c}, kInfinite), 2);
  setter.join();
  EXPECT_FALSE(c.IsSet());
}

TEST(EventTest, DescriptorReadinessEndsTheWaitAndAnEventWinsOverIt) {
  Event event(Mode::kAutoReset);
  Pipe pipe;
  std::array<pollfd, 1> descriptors{pipe.ReadEnd()};
  EXPECT_EQ(WaitForEvents({&event}, descriptors, 20), kWaitTimeout);
  EXPECT_EQ(descriptors[0].revents, 0);

  std::thread writer([&] {
    WaitUntil([&] { return event.WaitingCountForTesting() == 1; });
    pipe.Write();
  });
  EXPECT_EQ(WaitForEvents({&event}, descriptors, kInfinite), kWaitDescriptorReady);
  EXPECT_TRUE(descriptors[0].revents & POLLIN);
  writer.join();

  event.Set();
  EXPECT_EQ(WaitForEvents({&event}, descriptors, kInfinite), 0);
  EXPECT_FALSE(event.IsSet());
  EXPECT_EQ(WaitForEvents({&event}, descriptors, 0), kWaitDescriptorReady);
}

TEST(EventTest, EventSetWhileWatchingADescriptorEndsTheWaitEveryTime) {
  // The thread's wake-up descriptor is drained after each wait, so a later wait blocks again
  // until its own signal.
  Event event(Mode::kAutoReset);
  Pipe idle;
  for (int round = 0; round < 3; ++round) {
    std::array<pollfd, 1> descriptors{idle.ReadEnd()};
    std::thread setter([&] {
      WaitUntil([&] { return event.WaitingCountForTesting() == 1; });
      event.Set();
    });
    EXPECT_EQ(WaitForEvents({&event}, descriptors, kInfinite), 0);
    setter.join();
    EXPECT_EQ(WaitForEvents({&event}, descriptors, 20), kWaitTimeout);
  }
}

TEST(EventTest, AWaitInAStaticDestructorAtExitStillWaits) {
  // The logger's destructor waits for its writer thread while the main thread exits.
  EXPECT_EXIT(
      {
        static Event event(Mode::kManualReset);
        struct WaitAtExit {
          ~WaitAtExit() {
            std::fputs(event.Wait(20000) ? "exit wait: released\n" : "exit wait: gave up\n",
                       stderr);
          }
        };
        static WaitAtExit wait_at_exit;
        // The exiting thread has waited before, so it holds its wake-up descriptor already.
        Event(Mode::kManualReset).Wait(1);
        std::thread([] {
          WaitUntil([] { return event.WaitingCountForTesting() == 1; });
          event.Set();
        }).detach();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "exit wait: released");
}

}  // namespace
}  // namespace qvx::platform

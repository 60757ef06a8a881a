#include "platform/event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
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

// One round of `waiters` threads that wait for `events` with `limit_ms` while `signal(step)` is
// called for step 0, 1, ... up to one per waiter, each once the step before has released a
// waiter. Returns what each wait returned; a round that releases too few waiters is reported and
// its stragglers released, so the test fails instead of hanging.
std::vector<int> WaitRound(const std::vector<Event*>& events, int waiters, uint32_t limit_ms,
                           const std::function<void(int step)>& signal) {
  std::vector<int> results(static_cast<size_t>(waiters), kWaitFailed);
  std::atomic<int> returned{0};
  // The waiters and the first signal start together, so that signal meets waiters still on
  // their way in.
  std::barrier start(waiters + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[static_cast<size_t>(i)] = WaitForEvents(events, limit_ms);
      ++returned;
    });
  }
  start.arrive_and_wait();
  for (int step = 0; step < waiters; ++step) {
    signal(step);
    if (!WaitUntil([&] { return returned > step; })) {
      ADD_FAILURE() << "step " << step << " released no waiter";
      break;
    }
  }
  while (returned < waiters) {
    for (Event* event : events) event->Set();
    WaitUntil([&] { return returned == waiters; }, std::chrono::milliseconds(100));
  }
  for (std::thread& thread : threads) thread.join();
  return results;
}

constexpr int kRounds = 50;

struct WaiterCase {
  int waiters;
  uint32_t limit_ms;
};

// Two and more waiters, with and without a limit; the limit is never reached.
constexpr WaiterCase kWaiterCases[] = {{2, kInfinite}, {5, kInfinite}, {2, 20000}, {5, 20000}};

std::string CaseText(const WaiterCase& c) {
  return std::to_string(c.waiters) + " waiters, limit " + std::to_string(c.limit_ms);
}

TEST(EventTest, EverySetOfAnAutoResetEventReleasesOneWaiterAndNoWaitTimesOut) {
  // The first Set of a round meets waiters on their way in: some find the event set already and
  // must not take it from each other.
  for (const WaiterCase& c : kWaiterCases) {
    for (int round = 0; round < kRounds; ++round) {
      Event event(Mode::kAutoReset);
      std::vector<int> results =
          WaitRound({&event}, c.waiters, c.limit_ms, [&](int) { event.Set(); });
      ASSERT_EQ(results, std::vector<int>(c.waiters, 0)) << CaseText(c) << ", round " << round;
      ASSERT_FALSE(event.IsSet()) << CaseText(c) << ", round " << round;
    }
  }
}

TEST(EventTest, AWaitOnTwoAutoResetEventsTakesOneOfThemAndLosesNoSet) {
  for (const WaiterCase& c : kWaiterCases) {
    for (int round = 0; round < kRounds; ++round) {
      Event a(Mode::kAutoReset), b(Mode::kAutoReset);
      std::vector<int> results = WaitRound({&a, &b}, c.waiters, c.limit_ms,
                                           [&](int step) { (step % 2 == 0 ? a : b).Set(); });
      const auto count = [&](int index) {
        return std::count(results.begin(), results.end(), index);
      };
      ASSERT_EQ(count(0), (c.waiters + 1) / 2) << CaseText(c) << ", round " << round;
      ASSERT_EQ(count(1), c.waiters / 2) << CaseText(c) << ", round " << round;
      ASSERT_FALSE(a.IsSet() || b.IsSet()) << CaseText(c) << ", round " << round;
    }
  }
}

TEST(EventTest, OneSetOfAManualResetEventReleasesEveryWaiter) {
  for (const WaiterCase& c : kWaiterCases) {
    for (int round = 0; round < kRounds; ++round) {
      Event event(Mode::kManualReset);
      std::vector<int> results = WaitRound({&event}, c.waiters, c.limit_ms, [&](int step) {
        if (step == 0) event.Set();
      });
      ASSERT_EQ(results, std::vector<int>(c.waiters, 0)) << CaseText(c) << ", round " << round;
      ASSERT_TRUE(event.IsSet());
    }
  }
}

TEST(EventDeathTest, DestroyingAnEventThatAThreadWaitsOnIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "an assertion of debug builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* event = new Event(Mode::kManualReset);
        std::thread([event] { event->Wait(); }).detach();
        WaitUntil([&] { return event->WaitingCountForTesting() == 1; });
        delete event;
      },
      "destroyed while a thread waits");
#endif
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

/*
 * Starts worker threads and checks that the caller gets an outcome only once it is settled:
 * started, failed, not created or interrupted by a quit. The fixture's events and single thread
 * object serve every start in a test. A running body raises the started event, then blocks on the
 * stop event, and its count shows whether it is still alive.
 */
#include "platform/thread_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "platform/message_pump.h"

namespace qvx::platform {
namespace {

class StartWorkerThreadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetMessagePump(nullptr);
    // Without this a body still blocked on the stop event would keep the unbounded wait below from
    // ending.
    stop_.Set();
    thread_.WaitForExit(kInfinite);
  }

  ThreadStartResult Start(std::function<void()> body) {
    return StartWorkerThread(thread_, {started_, start_failed_, stop_}, std::move(body));
  }

  // Counts itself as running from its first step until the stop event ends it.
  std::function<void()> RunningBody() {
    return [this] {
      ++running_;
      started_.Set();
      stop_.Wait();
      --running_;
    };
  }

  Event started_{Event::Mode::kManualReset};
  Event start_failed_{Event::Mode::kAutoReset};
  // Auto-reset, so the wait that ends one body uses up the signal and the next body blocks again.
  Event stop_{Event::Mode::kAutoReset};
  std::atomic<int> running_{0};
  WorkerThread thread_;
};

TEST_F(StartWorkerThreadTest, AStartedBodyRunsAndAFailedOneHasEnded) {
  EXPECT_EQ(Start(RunningBody()), ThreadStartResult::kStarted);
  EXPECT_EQ(running_, 1);
  stop_.Set();
  thread_.WaitForExit(kInfinite);

  EXPECT_EQ(Start([this] { start_failed_.Set(); }), ThreadStartResult::kStartFailed);
  EXPECT_FALSE(thread_.IsRunning());

  FailThreadCreationForTesting(1);
  EXPECT_EQ(Start(RunningBody()), ThreadStartResult::kNotCreated);
  EXPECT_EQ(running_, 0);
}

TEST_F(StartWorkerThreadTest, AStartEndedByAQuitLeavesNoThreadAndTheNextStartRunsOne) {
  SetMessagePump([](int) { return false; });
  EXPECT_EQ(Start(RunningBody()), ThreadStartResult::kInterrupted);
  EXPECT_EQ(running_, 0);
  EXPECT_FALSE(started_.IsSet());

  SetMessagePump(nullptr);
  EXPECT_EQ(Start(RunningBody()), ThreadStartResult::kStarted);
  EXPECT_EQ(running_, 1);
}

TEST(RunOnWorkerThreadTest, ReturnsOnlyOnceTheRoutineHasEndedAlsoAfterAQuit) {
  Event quit_taken(Event::Mode::kManualReset);
  SetMessagePump([&](int) {
    quit_taken.Set();
    return false;
  });
  std::atomic<bool> ended{false};
  EXPECT_TRUE(RunOnWorkerThread([&] {
    // The routine cannot end before the quit was reported, so a call that gave up on the quit
    // would return with ended still false.
    quit_taken.Wait();
    ended = true;
  }));
  SetMessagePump(nullptr);
  EXPECT_TRUE(ended);

  FailThreadCreationForTesting(1);
  EXPECT_FALSE(RunOnWorkerThread([&] { ended = false; }));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qvx::platform

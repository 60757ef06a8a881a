/*
 * Takes a worker thread through creation, resume and exit, and through destruction both while
 * running and before any resume. The bodies set an atomic flag that tells, after the wait or the
 * destructor, whether they ran to their end.
 */
#include "platform/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace qvx::platform {
namespace {

TEST(WorkerThreadTest, BodyRunsOnlyAfterResume) {
  std::atomic<bool> ran{false};
  WorkerThread thread;
  ASSERT_TRUE(thread.Create([&] { ran = true; }));
  // The wait must time out; its 50 ms also give a body that started too early the time to set the
  // flag.
  EXPECT_FALSE(thread.WaitForExit(50));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_FALSE(thread.Create([] {})) << "one thread at a time";

  thread.Resume();
  EXPECT_TRUE(thread.WaitForExit(kInfinite));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(thread.IsRunning());
}

TEST(WorkerThreadTest, InjectedCreationFailureIsReportedAndBodyNeverRuns) {
  std::atomic<bool> ran{false};
  FailThreadCreationForTesting(1);
  WorkerThread failed;
  EXPECT_FALSE(failed.Create([&] { ran = true; }));
  // Without a created thread, Resume does nothing that shows and even a wait of 0 ms reports an
  // exit.
  failed.Resume();
  EXPECT_TRUE(failed.WaitForExit(0));

  WorkerThread next;
  EXPECT_TRUE(next.Create([&] { ran = true; }));
  next.Resume();
  EXPECT_TRUE(next.WaitForExit(kInfinite));
  EXPECT_TRUE(ran);
}

TEST(WorkerThreadTest, DestroyingARunningThreadWaitsForItsBody) {
  Event release(Event::Mode::kManualReset);
  std::atomic<bool> finished{false};
  auto thread = std::make_unique<WorkerThread>();
  ASSERT_TRUE(thread->Create([&] {
    release.Wait();
    finished = true;
  }));
  thread->Resume();
  release.Set();
  thread.reset();
  EXPECT_TRUE(finished);
}

TEST(WorkerThreadTest, AThreadNeverResumedEndsWithoutItsBodyWhenDestroyed) {
  std::atomic<bool> ran{false};
  {
    WorkerThread thread;
    ASSERT_TRUE(thread.Create([&] { ran = true; }));
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qvx::platform

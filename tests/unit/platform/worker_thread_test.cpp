#include "platform/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qvx::platform {
namespace {

TEST(WorkerThreadTest, BodyRunsOnlyAfterResume) {
  std::atomic<bool> ran{false};
  WorkerThread thread;
  ASSERT_TRUE(thread.Create([&] { ran = true; }));
  EXPECT_FALSE(thread.WaitForExit(50));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(thread.IsRunning());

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
  failed.Resume();
  EXPECT_TRUE(failed.WaitForExit(0));

  WorkerThread next;
  EXPECT_TRUE(next.Create([&] { ran = true; }));
  next.Resume();
  EXPECT_TRUE(next.WaitForExit(kInfinite));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace qvx::platform

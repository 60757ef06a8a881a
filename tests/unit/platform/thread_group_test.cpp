#include "platform/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/event.h"

namespace qvx::platform {
namespace {

// The bodies are released just before the join, so a join that did not wait would find them
// still on their way out.
TEST(ThreadGroupTest, JoinAllAndTheDestructorWaitForEveryBody) {
  Event release(Event::Mode::kManualReset);
  std::atomic<int> finished{0};
  auto body = [&] {
    release.Wait();
    ++finished;
  };
  {
    ThreadGroup group;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(group.Start(body));
    release.Set();
    group.JoinAll();
    EXPECT_EQ(finished, 3);
    release.Reset();
    ASSERT_TRUE(group.Start(body));
    release.Set();
  }
  EXPECT_EQ(finished, 4);
}

TEST(ThreadGroupTest, AThreadThatCannotBeCreatedNeverRunsItsBody) {
  std::atomic<bool> ran{false};
  ThreadGroup group;
  FailThreadCreationForTesting(1);
  EXPECT_FALSE(group.Start([&] { ran = true; }));
  group.JoinAll();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qvx::platform

/*
 * Checks that a hooked function can install its successor while it runs and still return its own
 * result, 1 before 2.
 */
#include "platform/hook.h"

#include <gtest/gtest.h>

namespace qvx::platform {
namespace {

TEST(HookTest, AFunctionMayReplaceItsOwnHookWhileItRuns) {
  Hook<int()> hook;
  EXPECT_FALSE(hook.Get());
  hook.Set([&hook] {
    hook.Set([] { return 2; });
    return 1;
  });
  EXPECT_EQ(hook.Get()(), 1);
  EXPECT_EQ(hook.Get()(), 2);
  hook.Set(nullptr);
  EXPECT_FALSE(hook.Get());
}

}  // namespace
}  // namespace qvx::platform

#include "platform/link_events.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qvx::platform {
namespace {

TEST(LinkEventsTest, BothEventsStartClear) {
  // A process of its own: another test of this program may have set them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(HostShutdownEvent().IsSet() || DialLineUpEvent().IsSet() ? 1 : 0),
              ::testing::ExitedWithCode(0), "");
}

TEST(LinkEventsTest, BothEventsAreManualReset) {
  for (Event* event : {&HostShutdownEvent(), &DialLineUpEvent()}) {
    event->Set();
    EXPECT_TRUE(event->Wait(0));
    EXPECT_TRUE(event->Wait(0));
    event->Reset();
    EXPECT_FALSE(event->IsSet());
  }
}

}  // namespace
}  // namespace qvx::platform

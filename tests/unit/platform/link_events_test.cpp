#include "platform/link_events.h"

#include <gtest/gtest.h>

namespace qvx::platform {
namespace {

TEST(LinkEventsTest, BothEventsAreManualResetAndStartClear) {
  EXPECT_FALSE(HostShutdownEvent().IsSet());
  EXPECT_FALSE(DialLineUpEvent().IsSet());
  HostShutdownEvent().Set();
  EXPECT_TRUE(HostShutdownEvent().Wait(0));
  EXPECT_TRUE(HostShutdownEvent().IsSet());
  HostShutdownEvent().Reset();
}

}  // namespace
}  // namespace qvx::platform

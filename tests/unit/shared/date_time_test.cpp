/*
 * Pins the text that ToCompactString gives for fixed clock readings. CompactAt installs a fake
 * clock and then builds a DateTime, which takes its instant from that clock when it is
 * constructed. The fixture's destructor removes the fake clock after each test.
 */
#include "shared/date_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/clock.h"

namespace qvx {
namespace {

using namespace std::chrono;

class DateTimeTest : public ::testing::Test {
 protected:
  ~DateTimeTest() override { platform::SetClockForTesting(nullptr); }

  static std::string CompactAt(platform::WallTime time) {
    platform::SetClockForTesting([time] { return time; });
    return DateTime().ToCompactString();
  }
};

TEST_F(DateTimeTest, CompactStringDropsMillisecondsAndPadsFields) {
  EXPECT_EQ(CompactAt(sys_days{2019y / 12 / 31} + 23h + 59min + 59s + 999ms), "20191231235959");
  EXPECT_EQ(CompactAt(sys_days{2020y / 1 / 5} + 7h + 8min + 9s), "20200105070809");
  EXPECT_EQ(CompactAt(sys_days{1970y / 1 / 1}), "19700101000000");
}

TEST_F(DateTimeTest, TimeZoneDoesNotChangeTheText) {
  const char* previous = std::getenv("TZ");
  // The text is copied because the pointer from getenv may stop being valid once setenv changes
  // TZ.
  const std::string saved = previous != nullptr ? previous : "";
  const platform::WallTime time = sys_days{2021y / 7 / 1} + 23h + 30min;
  for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30", "XYZ-14"}) {
    setenv("TZ", zone, 1);
    // The C library rereads TZ here, so each zone is in force before the text is made.
    tzset();
    EXPECT_EQ(CompactAt(time), "20210701233000") << zone;
  }
  // The pointer is only compared with null, which tells an unset TZ from an empty one.
  if (previous != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(DateTimeTest, CopiesKeepTheirInstant) {
  platform::SetClockForTesting([] { return platform::WallTime(sys_days{2020y / 2 / 29}); });
  const DateTime leap_day;
  // A copy that read the clock again would show 2030.
  platform::SetClockForTesting([] { return platform::WallTime(sys_days{2030y / 1 / 1}); });
  const DateTime copy = leap_day;
  EXPECT_EQ(copy.ToCompactString(), "20200229000000");
}

}  // namespace
}  // namespace qvx

/*
 * Converts between the platform clock and a file time split into two 32-bit halves: the
 * constructor shifts the clock's milliseconds to the 1601 epoch, and ToCompactString joins the
 * halves, shifts back to 1970 and prints the UTC fields.
 */
#include "shared/date_time.h"

#include <chrono>
#include <cstdio>

#include "platform/clock.h"

namespace qvx {
namespace {

// 100-nanosecond intervals per millisecond and per second.
constexpr uint64_t kTicksPerMillisecond = 10'000;
constexpr uint64_t kTicksPerSecond = 10'000'000;
// Seconds from 1 January 1601 to 1 January 1970, both 00:00 UTC.
constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;

}  // namespace

DateTime::DateTime() {
  const auto since_1970 =
      std::chrono::floor<std::chrono::milliseconds>(platform::Now().time_since_epoch());
  const uint64_t file_time =
      static_cast<uint64_t>(since_1970.count() + kSecondsFrom1601To1970 * 1000) *
      kTicksPerMillisecond;
  low_ = static_cast<uint32_t>(file_time);
  high_ = static_cast<uint32_t>(file_time >> 32);
}

std::string DateTime::ToCompactString() const {
  const uint64_t file_time = (static_cast<uint64_t>(high_) << 32) | low_;
  // Integer division drops the fraction before the epoch shift: a file time of 116444736010000000
  // gives 11644473601 - 11644473600 = 1, printed as 19700101000001.
  const int64_t since_1970 =
      static_cast<int64_t>(file_time / kTicksPerSecond) - kSecondsFrom1601To1970;
  const std::tm utc = platform::UtcTime(platform::WallTime(std::chrono::seconds(since_1970)));
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

}  // namespace qvx

/*
 * Supplies the current time and converts it to calendar fields. Now calls the function held in
 * test_clock if there is one, otherwise the system clock.
 */
#include "platform/clock.h"

#include "platform/hook.h"

namespace qvx::platform {
namespace {

Hook<WallTime()> test_clock;

}  // namespace

WallTime Now() {
  if (std::function<WallTime()> clock = test_clock.Get()) return clock();
  return std::chrono::system_clock::now();
}

std::tm LocalTime(WallTime time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm result{};
  // The _r form fills the local result, so threads share no static buffer.
  localtime_r(&t, &result);
  return result;
}

std::tm UtcTime(WallTime time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm result{};
  gmtime_r(&t, &result);
  return result;
}

void SetClockForTesting(std::function<WallTime()> clock) { test_clock.Set(std::move(clock)); }

}  // namespace qvx::platform

#include "platform/clock.h"

#include <mutex>

namespace qvx::platform {
namespace {

std::mutex clock_mutex;
std::function<WallTime()> test_clock;

}  // namespace

WallTime Now() {
  {
    std::lock_guard lock(clock_mutex);
    if (test_clock) return test_clock();
  }
  return std::chrono::system_clock::now();
}

std::tm LocalTime(WallTime time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm result{};
  localtime_r(&t, &result);
  return result;
}

std::tm UtcTime(WallTime time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm result{};
  gmtime_r(&t, &result);
  return result;
}

void SetClockForTesting(std::function<WallTime()> clock) {
  std::lock_guard lock(clock_mutex);
  test_clock = std::move(clock);
}

}  // namespace qvx::platform

// The wall clock that time stamps come from. Tests pin it with SetClockForTesting; all other
// code reads it through Now. Thread-safe.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>

namespace qvx::platform {

using WallTime = std::chrono::system_clock::time_point;

WallTime Now();
// Local calendar time of `time` (the machine's time zone).
std::tm LocalTime(WallTime time);
// UTC calendar time of `time`.
std::tm UtcTime(WallTime time);

// Replaces the clock until called again with an empty function.
void SetClockForTesting(std::function<WallTime()> clock);

}  // namespace qvx::platform

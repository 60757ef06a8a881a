// A 32-bit millisecond tick from a monotonic clock. It wraps after about 49.7 days, so elapsed
// times are always taken as unsigned differences with TicksSince.
#pragma once

#include <cstdint>

namespace qvx::platform {

uint32_t TickCount();

// Milliseconds from `start` to now, correct across one wrap of the tick.
inline uint32_t TicksSince(uint32_t start) { return TickCount() - start; }

}  // namespace qvx::platform

// A 32-bit millisecond tick from a monotonic clock. It wraps after about 49.7 days, so elapsed
// times are always taken as unsigned differences with TicksSince, and what is left of a time-out
// with TicksRemaining.
#pragma once

#include <cstdint>

namespace qvx::platform {

// A time-out without limit.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

uint32_t TickCount();

// Milliseconds from `start` to now, correct across one wrap of the tick.
inline uint32_t TicksSince(uint32_t start) { return TickCount() - start; }

// Milliseconds left of `timeout_ms` counted from `start`: 0 once it has passed; kInfinite stays
// kInfinite.
inline uint32_t TicksRemaining(uint32_t start, uint32_t timeout_ms) {
  if (timeout_ms == kInfinite) return kInfinite;
  const uint32_t elapsed = TicksSince(start);
  return elapsed >= timeout_ms ? 0 : timeout_ms - elapsed;
}

}  // namespace qvx::platform

// DateTime: an instant in UTC as a file time, 100-nanosecond intervals since 1 January 1601
// 00:00 UTC, kept as two 32-bit halves. A plain value; copies are independent.
#pragma once

#include <cstdint>
#include <string>

namespace qvx {

class DateTime {
 public:
  // The current time of the platform clock, to the millisecond.
  DateTime();

  // "%04d%02d%02d%02d%02d%02d" of the UTC year, month, day, hour, minute and second; the
  // milliseconds are dropped.
  std::string ToCompactString() const;

 private:
  uint32_t low_ = 0;
  uint32_t high_ = 0;
};

}  // namespace qvx

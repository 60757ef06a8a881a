/*
 * Reads back the log after a flush, counts texts in it and builds local instants.
 */
#include "support/log_and_clock.h"

#include <ctime>

#include "shared/logger.h"
#include "support/temp_dir.h"

namespace qvx::testing {

std::string FlushedLog() {
  GetLogger().FlushForTesting();
  return ReadFile(LogFilePath(platform::LocalTime(platform::Now()), false));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  // Moving on by one character finds overlaps: "aa" stands twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

platform::WallTime LocalWallTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace qvx::testing

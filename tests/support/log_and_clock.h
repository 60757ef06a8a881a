// Test helpers around the logger and the wall clock: the text of the log file as it stands once
// every queued line is written, how often a text stands in it, and local calendar instants for
// pinning the clock.
#pragma once

#include <cstddef>
#include <string>

#include "platform/clock.h"

namespace qvx::testing {

// Flushes the process-wide logger and returns today's log file (under the working directory).
std::string FlushedLog();
// How often `what` stands in `text`, overlapping occurrences included.
size_t Count(const std::string& text, const std::string& what);

// The instant of the given local date and time (month 1..12).
platform::WallTime LocalWallTime(int year, int month, int day, int hour = 0, int minute = 0,
                                 int second = 0);

}  // namespace qvx::testing

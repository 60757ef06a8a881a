// StanCounter: the system trace audit numbers 1 to 9999 and then 1 again, the last one kept in
// "SynchroStan.dat" in the working directory as its digits followed by CR CR LF. The file is
// replaced whole through a temporary file, a flush and a rename, so it is never left empty and a
// number is on disk before it is handed out. While the file cannot be used the numbers go on in
// memory, so that none goes out twice in a run, and the file keeps the last number that could be
// written. Numbers for several calls can be handed out with one write. Thread-safe: one lock
// serialises every call.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace qvx {

inline constexpr const char* kStanFileName = "SynchroStan.dat";
inline constexpr int kMaxStan = 9999;

class StanCounter {
 public:
  StanCounter() = default;
  StanCounter(const StanCounter&) = delete;
  StanCounter& operator=(const StanCounter&) = delete;

  // The next number. When the file cannot be used `error` holds why, the file is left as it was
  // and the number follows the last one handed out in this run (the file's, when it could be
  // read, before the first).
  int Next(std::string& error) EXCLUDES(mutex_);
  // Hands out the numbers of the next `count` calls of Next, with one write of the file, which
  // then holds the last of them; those calls take them in order without touching the file. When
  // the write fails, each of them gives its number and the failure's text. Numbers reserved
  // before and not taken yet count towards `count`.
  void Reserve(int count) EXCLUDES(mutex_);

 private:
  // Puts the next `count` numbers into `numbers` and writes the last one to the file; `error`
  // says why when the file could not be used.
  void Take(int count, std::vector<int>& numbers, std::string& error) REQUIRES(mutex_);
  // The steps on the file; false, with `error` set, on failure, when `numbers` holds the numbers
  // that follow the file's if it could be read.
  bool NextLocked(int count, std::vector<int>& numbers, std::string& error) REQUIRES(mutex_);

  platform::Mutex mutex_;
  int last_ GUARDED_BY(mutex_) = 0;
  // The last write failed: the file lags behind last_.
  bool counting_in_memory_ GUARDED_BY(mutex_) = false;
  // Handed out by Reserve, not yet taken by Next: a number and the failure's text, if any.
  std::deque<std::pair<int, std::string>> reserved_ GUARDED_BY(mutex_);
};

// The process-wide counter.
StanCounter& GetStanCounter();

}  // namespace qvx

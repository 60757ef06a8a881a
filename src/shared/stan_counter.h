// StanCounter: the system trace audit numbers 1 to 9999 and then 1 again, the last one kept in
// "SynchroStan.dat" in the working directory as its digits followed by CR CR LF. The file is
// replaced whole through a temporary file, a flush and a rename, so it is never left empty and a
// number is on disk before it is handed out. Numbers for several calls can be handed out with one
// write. Thread-safe: one lock serialises every call.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qvx {

inline constexpr const char* kStanFileName = "SynchroStan.dat";
inline constexpr int kMaxStan = 9999;

class StanCounter {
 public:
  StanCounter() = default;
  StanCounter(const StanCounter&) = delete;
  StanCounter& operator=(const StanCounter&) = delete;

  // The next number. On failure `error` holds why, the file is left as it was and the result is
  // the last number handed out in this run (0 before the first).
  int Next(std::string& error);
  // Hands out the numbers of the next `count` calls of Next, with one write of the file, which
  // then holds the last of them; those calls take them in order without touching the file. When
  // the write fails, each of them gives the last number handed out and the failure's text.
  // Numbers reserved before and not taken yet count towards `count`.
  void Reserve(int count);

 private:
  // Appends the next `count` numbers to `numbers` and writes the last one to the file; false,
  // with `error` set, when the file could not be used.
  bool Take(int count, std::vector<int>& numbers, std::string& error);
  bool NextLocked(int count, std::vector<int>& numbers, std::string& error);

  std::mutex mutex_;
  int last_ = 0;
  // Handed out by Reserve, not yet taken by Next: a number and the failure's text, if any.
  std::deque<std::pair<int, std::string>> reserved_;
};

// The process-wide counter.
StanCounter& GetStanCounter();

}  // namespace qvx

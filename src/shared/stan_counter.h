// StanCounter: the system trace audit numbers 1 to 9999 and then 1 again, the last one kept in
// "SynchroStan.dat" in the working directory as its digits followed by CR CR LF. The file is
// replaced whole through a temporary file and a rename, so it is never left empty. Thread-safe:
// one lock serialises every call.
#pragma once

#include <mutex>
#include <string>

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

 private:
  int NextLocked(std::string& error);

  std::mutex mutex_;
  int last_ = 0;
};

// The process-wide counter.
StanCounter& GetStanCounter();

}  // namespace qvx

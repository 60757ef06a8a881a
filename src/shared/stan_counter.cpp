#include "shared/stan_counter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "shared/atomic_file.h"

namespace qvx {
namespace {

// Mode of a newly created file.
constexpr mode_t kStanFileMode = 0644;

// Cause codes that the file exception text carries.
enum FileErrorCause : int {
  kCauseGeneric = 1,
  kCauseAccessDenied = 5,
  kCauseHardIo = 10,
  kCauseDiskFull = 13,
};

int CauseOf(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return kCauseAccessDenied;
    case EIO:
      return kCauseHardIo;
    case ENOSPC:
    case EDQUOT:
      return kCauseDiskFull;
    default:
      return kCauseGeneric;
  }
}

std::string FileExceptionText(int error) {
  char text[96];
  std::snprintf(text, sizeof text, "Synchronized Stan File Exception [%d},[%d]...", CauseOf(error),
                error);
  return text;
}

// The leading decimal value of `line` as atoi reads it, held to the int range.
int LeadingNumber(const std::string& line) {
  long long value = std::strtoll(line.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// The line as the file holds it: the digits, CR, CR, LF.
std::string StanLine(int number) { return std::to_string(number) + "\r\r\n"; }

}  // namespace

int StanCounter::Next(std::string& error) {
  std::lock_guard lock(mutex_);
  error.clear();
  try {
    return NextLocked(error);
  } catch (...) {
    error = "Synchronized Stan File Unknown Exception...";
    return last_;
  }
}

int StanCounter::NextLocked(std::string& error) {
  struct stat status;
  if (stat(kStanFileName, &status) != 0) {
    AtomicFileWriter creation(kStanFileName, kStanFileMode);
    if (!creation.Create()) {
      error = "Synchronized Stan File Does Not Exist and Creation Failed...";
      return last_;
    }
    if (!creation.Commit(StanLine(0))) {
      error = FileExceptionText(creation.error());
      return last_;
    }
  }

  std::string line;
  {
    std::ifstream in(kStanFileName, std::ios::binary);
    if (!in.is_open()) {
      error = "Synchronized Stan File Exists but could not be opened for reading...";
      return last_;
    }
    if (!std::getline(in, line)) {
      error = "Could Not Read From Synchronized Stan File...";
      return last_;
    }
  }
  const int64_t incremented = static_cast<int64_t>(LeadingNumber(line)) + 1;
  // Taken as unsigned, so every negative result starts again at 1 as well.
  const int next = static_cast<uint32_t>(incremented) > static_cast<uint32_t>(kMaxStan)
                       ? 1
                       : static_cast<int>(incremented);

  // A file the user may not write is refused as it stands, although the rename would replace it.
  const int target = open(kStanFileName, O_WRONLY | O_CLOEXEC);
  if (target < 0) {
    error = "Synchronized Stan File could not be opened for writing...";
    return last_;
  }
  close(target);
  AtomicFileWriter writer(kStanFileName, kStanFileMode);
  if (!writer.Create()) {
    error = "Synchronized Stan File could not be opened for writing...";
    return last_;
  }
  if (!writer.Commit(StanLine(next))) {
    error = FileExceptionText(writer.error());
    return last_;
  }
  last_ = next;
  return next;
}

StanCounter& GetStanCounter() {
  static StanCounter counter;
  return counter;
}

}  // namespace qvx

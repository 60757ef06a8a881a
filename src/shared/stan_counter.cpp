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

// The number that follows `number` (a file's value or a number handed out) in the sequence.
int After(int64_t number) {
  const int64_t incremented = number + 1;
  // Taken as unsigned, so every negative result starts again at 1 as well.
  return static_cast<uint32_t>(incremented) > static_cast<uint32_t>(kMaxStan)
             ? 1
             : static_cast<int>(incremented);
}

// The line as the file holds it: the digits, CR, CR, LF.
std::string StanLine(int number) { return std::to_string(number) + "\r\r\n"; }

}  // namespace

int StanCounter::Next(std::string& error) {
  platform::MutexLock lock(mutex_);
  if (!reserved_.empty()) {
    const int number = reserved_.front().first;
    error = reserved_.front().second;
    reserved_.pop_front();
    return number;
  }
  std::vector<int> numbers;
  Take(1, numbers, error);
  return numbers.front();
}

void StanCounter::Reserve(int count) {
  platform::MutexLock lock(mutex_);
  const int missing = count - static_cast<int>(reserved_.size());
  if (missing <= 0) return;
  std::vector<int> numbers;
  std::string error;
  Take(missing, numbers, error);
  for (int number : numbers) reserved_.emplace_back(number, error);
}

void StanCounter::Take(int count, std::vector<int>& numbers, std::string& error) {
  error.clear();
  bool written = false;
  try {
    written = NextLocked(count, numbers, error);
  } catch (...) {
    error = "Synchronized Stan File Unknown Exception...";
  }
  if (numbers.size() != static_cast<size_t>(count)) {
    // The file could not be read: the numbers go on from the last one handed out.
    numbers.clear();
    for (int number = last_; numbers.size() < static_cast<size_t>(count);) {
      numbers.push_back(number = After(number));
    }
  }
  last_ = numbers.back();
  counting_in_memory_ = !written;
}

bool StanCounter::NextLocked(int count, std::vector<int>& numbers, std::string& error) {
  struct stat status;
  const bool created = stat(kStanFileName, &status) != 0;
  if (created) {
    AtomicFileWriter creation(kStanFileName, kStanFileMode);
    if (!creation.Create()) {
      error = "Synchronized Stan File Does Not Exist and Creation Failed...";
      return false;
    }
    if (!creation.Commit(StanLine(0))) {
      error = FileExceptionText(creation.error());
      return false;
    }
  }

  std::string line;
  {
    std::ifstream in(kStanFileName, std::ios::binary);
    if (!in.is_open()) {
      error = "Synchronized Stan File Exists but could not be opened for reading...";
      return false;
    }
    if (!std::getline(in, line)) {
      error = "Could Not Read From Synchronized Stan File...";
      return false;
    }
  }
  // A file made anew, or one that a failed write left behind, does not hold the last number
  // handed out in this run.
  int number = created || counting_in_memory_ ? last_ : LeadingNumber(line);
  while (numbers.size() < static_cast<size_t>(count)) numbers.push_back(number = After(number));

  // A file the user may not write is refused as it stands, although the rename would replace it.
  const int target = open(kStanFileName, O_WRONLY | O_CLOEXEC);
  if (target < 0) {
    error = "Synchronized Stan File could not be opened for writing...";
    return false;
  }
  close(target);
  AtomicFileWriter writer(kStanFileName, kStanFileMode);
  if (!writer.Create()) {
    error = "Synchronized Stan File could not be opened for writing...";
    return false;
  }
  if (!writer.Commit(StanLine(numbers.back()))) {
    error = FileExceptionText(writer.error());
    return false;
  }
  return true;
}

StanCounter& GetStanCounter() {
  static StanCounter counter;
  return counter;
}

}  // namespace qvx

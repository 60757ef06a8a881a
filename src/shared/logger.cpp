/*
 * Turns log calls from many threads into entries of a daily text file written by one background
 * thread. Log stamps and queues a line, then sets new_lines_; the writer thread wakes, moves the
 * queued lines into batch_, filters them and appends them to the file. Two counters, queued_ and
 * written_, let FlushForTesting wait for the writer to catch up. Setting stop_ makes Log refuse
 * new lines and lets the writer finish one last pass before it ends.
 */
#include "shared/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <thread>

#include "platform/clock.h"
#include "shared/control_chars.h"
#include "shared/hex.h"
#include "shared/text_helpers.h"

namespace qvx {
namespace {

constexpr const char* kLogFolder = "QUINTOR_LOGS";
constexpr const char* kFilePrefix = "QVX";
constexpr const char* kSeparator = "----------";
// The log shows what the terminals and the processor did: owner-only, like the key files.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// The file is written as a Windows text file: every LF reaches the disk as CR LF.
std::string ToCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Opens the log file at `path` for appending: a new file is made 0600 whatever the umask, an
// existing one is narrowed to 0600. nullptr when it cannot be opened.
std::FILE* OpenLogFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return nullptr;
  struct stat status {};
  // Covers an older file with wider rights, and a new one whose bits the umask cut below 0600.
  if (fstat(fd, &status) == 0 && (status.st_mode & 07777) != kFileMode) fchmod(fd, kFileMode);
  std::FILE* file = fdopen(fd, "a");
  // After a successful fdopen the stream owns the descriptor and fclose closes it; after a failed
  // one it must be closed here.
  if (file == nullptr) close(fd);
  return file;
}

// Removes the first `open`..`close` span (both included), if the line holds one.
void RemoveFirstSpan(std::string& line, char open, char close) {
  size_t start = line.find(open);
  if (start == std::string::npos) return;
  // The search starts after `open`, so a stray `close` earlier in the line is ignored; an unclosed
  // span leaves the line as it is.
  size_t end = line.find(close, start + 1);
  if (end == std::string::npos) return;
  line.erase(start, end - start + 1);
}

}  // namespace

void LogLineQueue::Enqueue(const std::string& line) {
  platform::MutexLock lock(mutex_);
  incoming_.push_back(line);
}

void LogLineQueue::TakeAll() {
  platform::MutexLock lock(mutex_);
  // Lines are moved out under the lock, so the slow file writing can work on batch_ without
  // holding up threads that log.
  batch_.insert(batch_.end(), std::make_move_iterator(incoming_.begin()),
                std::make_move_iterator(incoming_.end()));
  incoming_.clear();
}

Logger::Logger() {
  // Started in the constructor body, when every member the thread uses already exists. If no
  // thread can be made, stop_ is set so that Log drops lines instead of queueing them for nobody.
  if (!writer_.Create([this] { WriterThread(); })) {
    stop_.Set();
    return;
  }
  writer_.Resume();
}

Logger::~Logger() {
  stop_.Set();
  writer_.WaitForExit(platform::kInfinite);
}

bool Logger::Log(const char* format, ...) {
  if (stop_.IsSet()) return false;
  char stamp[16];
  std::tm now = platform::LocalTime(platform::Now());
  std::strftime(stamp, sizeof stamp, "[%H:%M:%S]", &now);

  va_list args;
  va_start(args, format);
  std::string message = FormatTextV(format, args);
  va_end(args);

  {
    platform::MutexLock lock(progress_mutex_);
    // Counted before the line is queued; otherwise the writer could count it as written first and
    // written_ would overtake queued_.
    ++queued_;
  }
  Enqueue(stamp + message);
  // Set after the line is queued: a writer woken earlier could find nothing and leave the line
  // waiting for the next event.
  new_lines_.Set();
  return true;
}

void Logger::FlushForTesting() {
  platform::MutexLock lock(progress_mutex_);
  // The target is fixed here, so lines logged during the wait do not prolong it. The IsRunning
  // test ends the wait when there is no writer to make progress.
  const uint64_t target = queued_;
  while (written_ < target && writer_.IsRunning()) progress_.Wait(progress_mutex_);
}

void Logger::CountWritten(uint64_t lines) {
  platform::MutexLock lock(progress_mutex_);
  written_ += lines;
  progress_.NotifyAll();
}

void Logger::WriterThread() {
  for (;;) {
    // Index 1 is stop_. It is noted before TakeAll, so lines queued by then are still written in
    // the final pass.
    bool stop_seen = platform::WaitForEvents({&new_lines_, &stop_}, platform::kInfinite) == 1;
    std::this_thread::yield();
    TakeAll();
    if (!batch_.empty()) WriteBatch();
    uint64_t handled = batch_.size();
    batch_.clear();
    // Dropped lines count as well, or FlushForTesting would wait for them.
    CountWritten(handled);
    if (stop_seen) return;
  }
}

void Logger::WriteBatch() {
  // The day is taken at writing time, so a line stamped just before midnight can land in the next
  // day's file.
  std::tm today = platform::LocalTime(platform::Now());
  std::FILE* file = OpenLogFile(LogFilePath(today, false));
  if (file == nullptr) file = OpenLogFile(LogFilePath(today, true));
  // With neither the day's file nor its _ALT variant open, the batch is dropped.
  if (file == nullptr) return;
  for (const std::string& queued : batch_) {
    std::string line = queued;
    MaskEncryptedLogText(line);
    StripAdministrativeTag(line);
    ShowControlCharacters(line);
    // The real line ends are added after the filters, which would otherwise turn them into visible
    // text.
    std::string entry = ToCrLf(line + "\n" + kSeparator + "\n");
    if (std::fwrite(entry.data(), 1, entry.size(), file) != entry.size()) break;
  }
  std::fclose(file);
}

Logger& GetLogger() {
  static Logger logger;
  return logger;
}

bool MakeLogFolder() {
  if (mkdir(kLogFolder, kFolderMode) == 0) return true;
  struct stat status {};
  if (errno != EEXIST || stat(kLogFolder, &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  if ((status.st_mode & 07777) != kFolderMode) chmod(kLogFolder, kFolderMode);
  return true;
}

std::string LogFilePath(const std::tm& day, bool alternate) {
  char name[64];
  // tm_mon counts from 0 and tm_year from 1900: tm_mon 2, tm_mday 5, tm_year 100 gives
  // QVX03052000.log.
  std::snprintf(name, sizeof name,
                alternate ? "%s%s%s%02d%02d%04d_ALT.log" : "%s%s%s%02d%02d%04d.log", kLogFolder,
                "/", kFilePrefix, day.tm_mon + 1, day.tm_mday, day.tm_year + 1900);
  return name;
}

size_t FindEncryptedFrame(const std::string& text) {
  // An FS '1' anywhere wins over an FS '2', even one that stands earlier in the text.
  size_t frame = text.find(std::string{kFs, '1'});
  return frame != std::string::npos ? frame : text.find(std::string{kFs, '2'});
}

void MaskEncryptedLogText(std::string& line) {
  size_t frame = FindEncryptedFrame(line);
  if (frame == std::string::npos) {
    RemoveFirstSpan(line, kDc1, kDc2);
    RemoveFirstSpan(line, kRs, kUs);
    return;
  }
  for (const char* marker : {"sent to", "received from"}) {
    size_t at = line.find(marker);
    if (at != std::string::npos) {
      line = line.substr(0, frame) + " Encrypted Msg ] " + line.substr(at);
      return;
    }
  }
}

void ShowControlCharacters(std::string& line) {
  std::string shown;
  shown.reserve(line.size());
  for (char c : line) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be escaped
    // as controls; they pass unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      shown += c;
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\t') {
      shown += "\\t";
    } else {
      shown += "\\x" + HexEncode(std::string_view(&c, 1));
    }
  }
  line = std::move(shown);
}

void StripAdministrativeTag(std::string& line) {
  // No static std::string: at exit the writer filters the last lines after such statics are gone.
  constexpr std::string_view kTag = "TranType=Administrative";
  size_t at = line.find(kTag);
  if (at == std::string::npos) return;
  // One character after the tag goes too: "a;TranType=Administrative;b" becomes "a;b". With the
  // tag at the very end, resume lies past the line, where substr would throw, hence the size test.
  size_t resume = at + kTag.size() + 1;
  line = line.substr(0, at) + (resume < line.size() ? line.substr(resume) : "");
}

}  // namespace qvx

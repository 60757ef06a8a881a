// The process's one log writer. Any thread calls GetLogger().Log with a printf-style format; the
// line is stamped with the local time and queued, and a background thread appends the queued
// lines to the day's file QUINTOR_LOGS/QVXmmddyyyy.log under the working directory (CR LF line
// ends, a line of ten dashes after every entry), after masking encrypted frames and key spans and
// writing control characters visibly, so that every entry is one line. The folder and its files
// are owner-only.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/worker_thread.h"

namespace qvx {

// A locked queue of text lines: any thread enqueues, the writer thread takes them all at once.
class LogLineQueue {
 public:
  virtual ~LogLineQueue() = default;

  void Enqueue(const std::string& line);
  // Appends every incoming line, in order, to the batch and empties the incoming lines.
  void TakeAll();

 protected:
  std::vector<std::string> batch_;  // touched by the writer thread only

 private:
  platform::Mutex mutex_;
  std::vector<std::string> incoming_ GUARDED_BY(mutex_);
};

class Logger : public LogLineQueue {
 public:
  Logger();
  // Stops the writer after it has written what was queued, and waits for it to end: a writer left
  // running would write through a destroyed logger.
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Queues "[%H:%M:%S]" and the formatted message. False (message dropped) once stopped.
  bool Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Returns when every line queued before the call has been written (or dropped).
  void FlushForTesting();

 private:
  void WriterThread();
  void WriteBatch();
  void CountWritten(uint64_t lines);

  platform::Event new_lines_{platform::Event::Mode::kAutoReset};
  platform::Event stop_{platform::Event::Mode::kManualReset};
  platform::WorkerThread writer_;

  platform::Mutex progress_mutex_;
  platform::CondVar progress_;
  uint64_t queued_ GUARDED_BY(progress_mutex_) = 0;
  uint64_t written_ GUARDED_BY(progress_mutex_) = 0;
};

// The process-wide logger, started on first use.
Logger& GetLogger();

// Makes the log folder QUINTOR_LOGS in the working directory, owner-only (0700), or narrows an
// existing one to 0700. False when there is no folder and none could be made. The application
// calls it at start-up; the writer itself never makes the folder.
bool MakeLogFolder();

// Path of the log file of `day` ("_ALT.log" variant when `alternate`).
std::string LogFilePath(const std::tm& day, bool alternate);

// Position of the first encrypted terminal frame in `text` (FS then '1', else FS then '2'), or
// std::string::npos.
size_t FindEncryptedFrame(const std::string& text);

// The filters every line passes, in this order, before it reaches the disk; each edits `line` in
// place.
void MaskEncryptedLogText(std::string& line);
void StripAdministrativeTag(std::string& line);
// Writes each control character visibly: CR, LF and tab as \r, \n and \t, the others (DEL too) as
// \xNN. An entry thus always stays one line of the file, whatever text from outside it carries.
// Last, since the other two look for FS and the greeting's DC1..DC2 and RS..US spans.
void ShowControlCharacters(std::string& line);

}  // namespace qvx

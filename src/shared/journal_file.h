// JournalFile: a small store of text entries under numeric keys, kept in one file so that it
// survives a crash. The changes of one Apply are one record appended to the file, with one check
// value over the whole record, flushed to the disk before the call returns when asked, else by the
// next flush; reading applies a record whole or not at all. When the file holds many changes that
// no longer matter it is rewritten whole (temporary file, flush, rename). Reading it back cuts an
// unfinished last record (an interrupted write that was never reported as done) off the file; a
// record that fails its check keeps the file aside under a name of its own, and every whole record
// is taken over into a new file. Copies kept aside longer than kDamagedCopyDays are removed.
// The file keeps kJournalReserveBytes allocated beyond its end, so that appends go on while other
// files fill the disk. The file is created with mode 0600. Thread-safe: one lock serialises every
// public operation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/mutex.h"

namespace qvx {

// Space kept allocated beyond the end of the file for the appends to come.
inline constexpr off_t kJournalReserveBytes = 4 * 1024 * 1024;
// Damaged copies older than this are removed when a journal beside them is opened.
inline constexpr int kDamagedCopyDays = 30;

class JournalFile {
 public:
  struct Change {
    enum class Kind { kPut, kErase };
    Kind kind = Kind::kPut;
    // kPut with 0: a key not used before, written back here by Apply.
    uint64_t key = 0;
    std::string text;  // kPut: the entry
  };

  enum class OpenResult {
    kOk,              // read as it was (an older form is rewritten in the current one), or created
    kUnfinishedTail,  // read; an unfinished last record was cut off the file
    kDamaged,         // damaged: kept aside, its whole records taken over into a new file
    kFailed,          // cannot be used; GetErrorText says why
  };

  JournalFile() = default;
  ~JournalFile();
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  // Reads the journal at `path`, creating it when it is missing. When that journal is open
  // already nothing happens (kOk). Any other result leaves its description in GetErrorText; what
  // Open found and did, when there is anything to say, is in TakeOpenNotes.
  OpenResult Open(const std::string& path) EXCLUDES(mutex_);
  // Applies `changes` in order as one record, flushed to the disk before the return when `flush`
  // is set. False when the record could not be written or flushed: nothing is applied then.
  bool Apply(std::vector<Change>& changes, bool flush) EXCLUDES(mutex_);
  // Flushes what earlier calls wrote without flushing. False when the flush failed.
  bool Flush() EXCLUDES(mutex_);
  // Rewrites the file whole with the entries, so that nothing of the changes before stays in it.
  bool Compact() EXCLUDES(mutex_);

  // Copies of the entries by key.
  std::map<uint64_t, std::string> Entries() const EXCLUDES(mutex_);
  // The highest key that the file held when it was opened (0: none).
  uint64_t LastKeyAtOpen() const EXCLUDES(mutex_);
  // Why the last call failed, or what Open found, with the file's path.
  std::string GetErrorText() const EXCLUDES(mutex_);
  // The same without the path: "cannot be written: No space left on device".
  std::string GetErrorReason() const EXCLUDES(mutex_);
  // One line for each thing that Open found or did since the last call: an unfinished record cut
  // off, a damaged file kept aside, an older form rewritten, old damaged copies removed.
  std::vector<std::string> TakeOpenNotes() EXCLUDES(mutex_);

  // While set, every step that needs new space on the disk fails with ENOSPC: a rewrite, a
  // larger reserve and an append beyond the space reserved; appends into the reserve go on.
  static void SetDiskFullForTesting(bool full);
  // Replaces kJournalReserveBytes for the journals opened from now on (0 restores it).
  static void SetReserveForTesting(off_t bytes);

 private:
  // What Load found beside the entries.
  struct Loaded;
  // Takes the entries of `content` in.
  OpenResult Load(const std::string& content, Loaded& loaded) REQUIRES(mutex_);
  bool KeepDamagedFileAside(const std::string& found, std::string& aside) REQUIRES(mutex_);
  void RemoveOldDamagedCopies() REQUIRES(mutex_);
  bool Rewrite(const std::map<uint64_t, std::string>& entries) REQUIRES(mutex_);
  bool OpenForAppending() REQUIRES(mutex_);
  // Extends the space allocated beyond the end of the file to the reserve, when it has shrunk
  // below half of it.
  void KeepReserve() REQUIRES(mutex_);
  bool Fail(const std::string& what, int error) REQUIRES(mutex_);
  void CloseFile() REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  std::string path_ GUARDED_BY(mutex_);
  // Open succeeded: changes can be written.
  bool usable_ GUARDED_BY(mutex_) = false;
  int fd_ GUARDED_BY(mutex_) = -1;
  std::map<uint64_t, std::string> entries_ GUARDED_BY(mutex_);
  uint64_t last_key_ GUARDED_BY(mutex_) = 0;
  uint64_t last_key_at_open_ GUARDED_BY(mutex_) = 0;
  // Changes in the file, the entries' own included; a rewrite leaves one per entry.
  size_t changes_in_file_ GUARDED_BY(mutex_) = 0;
  // The next size-driven rewrite is tried once the file holds this many changes.
  size_t compact_at_ GUARDED_BY(mutex_) = 0;
  off_t size_ GUARDED_BY(mutex_) = 0;
  off_t reserve_ GUARDED_BY(mutex_) = 0;
  // The file's space is allocated up to here (at least its size).
  off_t reserved_end_ GUARDED_BY(mutex_) = 0;
  bool unflushed_ GUARDED_BY(mutex_) = false;
  // A write or flush failed: the file's content is not known, so the next change rewrites it.
  bool rewrite_ GUARDED_BY(mutex_) = false;
  std::string error_text_ GUARDED_BY(mutex_);
  std::string error_reason_ GUARDED_BY(mutex_);
  std::vector<std::string> open_notes_ GUARDED_BY(mutex_);
};

}  // namespace qvx

// JournalFile: a small store of text entries under numeric keys, kept in one file so that it
// survives a crash. The changes of one Apply are one record appended to the file, with one check
// value over the whole record, on the disk before Apply returns; the threads that apply changes
// at the same moment share one flush. Reading applies a record whole or not at all, in time
// linear in the file's size whatever it holds. An entry's text is written with '%', the line end
// and 'R' escaped, so that 'R', which begins every record, and the line end stand in the file
// only where the writer put them: no stored byte is ever read as a record, wherever a read looks
// for one after damage.
// Reading cuts an unfinished last record (an interrupted write that was never reported as done)
// off the file. A file with a record that fails its check, or in the form of an earlier version,
// is rewritten with every whole record of it, and the file as it was is kept aside under a name
// of its own: the new file is on the disk before the old one gets its second name and is
// replaced, so the path holds the old file or the whole new one at every moment. A damaged file
// that cannot be rewritten (a full disk) stays where it is and takes the new records, and the
// rewrite is tried again later. Copies kept aside longer than kKeptAsideDays are removed. When
// the file holds many changes that no longer matter it is rewritten whole. The file keeps
// kJournalReserveBytes allocated beyond its end, so that appends go on while other files fill the
// disk. The file is created with mode 0600.
// Thread-safe: one lock serialises every public operation; a flush waits for the disk outside it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace qvx {

// Space kept allocated beyond the end of the file for the appends to come.
inline constexpr off_t kJournalReserveBytes = 4 * 1024 * 1024;
// Copies kept aside (damaged files, files of an earlier form) older than this are removed when a
// journal beside them is opened.
inline constexpr int kKeptAsideDays = 30;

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
    kOk,  // read as it was (an earlier form is rewritten in the current one), or created
    kUnfinishedTail,  // read; an unfinished last record was cut off the file
    kDamaged,         // damaged: kept aside, its whole records taken over into a new file
    kFailed,          // cannot be used; GetErrorText says why
  };

  using Entries = std::map<uint64_t, std::string>;
  // Turns the entries of a file in an earlier version's form into the current form before the
  // file is rewritten. False, with the reason in `problem`, fails the open and leaves the file as
  // it is.
  using Migration = std::function<bool(Entries& entries, std::string& problem)>;

  JournalFile() = default;
  ~JournalFile();
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  // Reads the journal at `path`, creating it when it is missing. When that journal is open
  // already nothing happens (kOk). Any other result leaves its description in GetErrorText; what
  // Open found and did, when there is anything to say, is in TakeNotes.
  OpenResult Open(const std::string& path, const Migration& migrate = {}) EXCLUDES(mutex_);
  // Applies `changes` in order as one record, on the disk before the return. False when the
  // record could not be written or flushed: nothing is applied then.
  bool Apply(std::vector<Change>& changes) EXCLUDES(mutex_);

  // Copies of the entries by key.
  Entries GetEntries() const EXCLUDES(mutex_);
  // The highest key that the file held when it was opened (0: none).
  uint64_t LastKeyAtOpen() const EXCLUDES(mutex_);
  // Why the last call failed, or what Open found, with the file's path.
  std::string GetErrorText() const EXCLUDES(mutex_);
  // The same without the path: "cannot be written: No space left on device".
  std::string GetErrorReason() const EXCLUDES(mutex_);
  // One line for each thing that the journal found or did to its file since the last call: an
  // unfinished record cut off, a damaged file or one of an earlier form kept aside and rewritten
  // (or left in place), old copies removed.
  std::vector<std::string> TakeNotes() EXCLUDES(mutex_);

  // While set, every step that needs new space on the disk fails with ENOSPC: a rewrite, a
  // larger reserve and an append beyond the space reserved; appends into the reserve go on.
  static void SetDiskFullForTesting(bool full);
  // Replaces kJournalReserveBytes for the journals opened from now on (0 restores it).
  static void SetReserveForTesting(off_t bytes);
  // Called with the path and the size of the file whenever that much of it has reached the disk
  // (an empty function uninstalls).
  static void SetFlushHookForTesting(std::function<void(const std::string& path, off_t size)> hook);

 private:
  // What Load found beside the entries.
  struct Loaded;
  // A change's key and the entry it replaced (none: there was none), to undo it.
  using Undo = std::vector<std::pair<uint64_t, std::optional<std::string>>>;

  // Takes the entries of `content` in.
  OpenResult Load(const std::string& content, Loaded& loaded) REQUIRES(mutex_);
  // Reads a file that has failed, or is of an earlier form, into a new one.
  OpenResult Recover(const Loaded& loaded, OpenResult result, const Migration& migrate)
      REQUIRES(mutex_);
  // A free name for the file as it is, kept aside with `infix`.
  std::string AsideName(const std::string& infix) const REQUIRES(mutex_);
  void RemoveOldCopies() REQUIRES(mutex_);
  // Writes `entries` into a new file in place of the current one, which is kept aside first when
  // that is due; `aside` is then its new name.
  bool Rewrite(const Entries& entries, std::string& aside) REQUIRES(mutex_);
  // Notes that a rewrite has kept the damaged file aside as `aside`, if it has.
  void NoteRewrite(const std::string& aside) REQUIRES(mutex_);
  bool OpenForAppending() REQUIRES(mutex_);
  // Extends the space allocated beyond the end of the file to the reserve, when it has shrunk
  // below half of it.
  void KeepReserve() REQUIRES(mutex_);
  // Waits until `record` is on the disk, flushing the records written up to then when no other
  // thread is flushing already. False when that flush failed: the record is undone then.
  bool WaitUntilOnDisk(uint64_t record) EXCLUDES(mutex_);
  // Takes in that the records up to `through` have reached the disk, or (`error`) that their
  // flush has failed.
  void EndFlush(uint64_t through, int error) REQUIRES(mutex_);
  bool Fail(const std::string& what, int error) REQUIRES(mutex_);
  void CloseFile() REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  platform::CondVar flush_ended_;
  std::string path_ GUARDED_BY(mutex_);
  // Open succeeded: changes can be written.
  bool usable_ GUARDED_BY(mutex_) = false;
  int fd_ GUARDED_BY(mutex_) = -1;
  Entries entries_ GUARDED_BY(mutex_);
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
  // A write or flush failed: the file's content is not known, so the next change rewrites it.
  bool rewrite_ GUARDED_BY(mutex_) = false;
  // Not empty: the file is damaged, and the next rewrite keeps it aside with this infix.
  std::string keep_aside_as_ GUARDED_BY(mutex_);
  // Records appended in this run, and how many of them are on the disk; the size of the file
  // after each record that is not yet, and how to undo it.
  uint64_t written_ GUARDED_BY(mutex_) = 0;
  uint64_t flushed_ GUARDED_BY(mutex_) = 0;
  std::map<uint64_t, std::pair<off_t, Undo>> unflushed_ GUARDED_BY(mutex_);
  // A thread flushes outside the lock.
  bool flushing_ GUARDED_BY(mutex_) = false;
  // Records whose flush failed, until their writers have learnt it.
  std::set<uint64_t> failed_ GUARDED_BY(mutex_);
  std::string error_text_ GUARDED_BY(mutex_);
  std::string error_reason_ GUARDED_BY(mutex_);
  std::vector<std::string> notes_ GUARDED_BY(mutex_);
};

}  // namespace qvx

// JournalFile: a small store of text entries under numeric keys, kept in one file so that it
// survives a crash. Every change is appended to the file: one write per call, flushed to the disk
// before the call returns when asked, else by the next flush. When the file holds many changes
// that no longer matter it is rewritten whole (temporary file, flush, rename). Reading it back
// drops an unfinished last change (an interrupted write that was never reported as done) and keeps
// a damaged file aside under a name of its own, taking over every entry that could still be read.
// The file is created with mode 0600. Thread-safe: one lock serialises every public operation.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qvx {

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
    kOk,              // read as it was, or created
    kUnfinishedTail,  // read; an unfinished last change was left out
    kDamaged,         // damaged: kept aside, its readable entries taken over into a new file
    kFailed,          // cannot be used; GetErrorText says why
  };

  JournalFile() = default;
  ~JournalFile();
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  // Reads the journal at `path`, creating it when it is missing. When that journal is open
  // already nothing happens (kOk). Any other result leaves its description in GetErrorText.
  OpenResult Open(const std::string& path);
  // Applies `changes` in order with one write, flushed to the disk before the return when `flush`
  // is set. False when the file could not be written (nothing is applied then) or flushed (the
  // changes are applied; the file is rewritten whole on the next call).
  bool Apply(std::vector<Change>& changes, bool flush);
  // Flushes what earlier calls wrote without flushing. False when the flush failed.
  bool Flush();

  // Copies of the entries by key.
  std::map<uint64_t, std::string> Entries() const;
  // Why the last call failed, or what Open found.
  std::string GetErrorText() const;

 private:
  // Takes the entries of `content` in; `found` says what is wrong with it when that is not kOk.
  OpenResult Load(const std::string& content, std::string& found);
  bool KeepDamagedFileAside(const std::string& found, std::string& aside);
  bool Rewrite(const std::map<uint64_t, std::string>& entries);
  bool OpenForAppending();
  bool Fail(const std::string& what, int error);
  void CloseFile();

  mutable std::mutex mutex_;
  std::string path_;
  // Open succeeded: changes can be written.
  bool usable_ = false;
  int fd_ = -1;
  std::map<uint64_t, std::string> entries_;
  uint64_t last_key_ = 0;
  // Changes in the file, the entries' own included; a rewrite leaves one per entry.
  size_t changes_in_file_ = 0;
  off_t size_ = 0;
  bool unflushed_ = false;
  // A write or flush failed: the file's content is not known, so the next change rewrites it.
  bool rewrite_ = false;
  std::string error_text_;
};

}  // namespace qvx

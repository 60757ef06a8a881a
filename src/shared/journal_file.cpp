#include "shared/journal_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <string_view>
#include <utility>

#include "platform/clock.h"
#include "platform/system_error.h"
#include "platform/whole_file.h"
#include "shared/atomic_file.h"
#include "shared/hex.h"

namespace qvx {
namespace {

// The first line of every journal, and of one in the form of one change per record.
constexpr std::string_view kHeader = "qvx journal 2\n";
constexpr std::string_view kHeaderOneChangePerRecord = "qvx journal 1\n";
constexpr mode_t kJournalMode = 0600;
// The longest head line of a record or of an older change: a letter, numbers and check values.
constexpr size_t kMaxHeadLength = 64;
// " " and eight hexadecimal digits: a check value at the end of a head line.
constexpr size_t kCheckLength = 9;
// The file is rewritten once it holds this many changes and four times as many as entries.
constexpr size_t kRewriteAfterChanges = 1024;
// The name of a damaged copy: the journal's, this, the date and time, maybe "-<n>".
constexpr std::string_view kDamagedInfix = ".damaged-";
constexpr const char* kStampFormat = "%Y%m%d-%H%M%S";

std::atomic<bool> disk_full_for_testing{false};
std::atomic<off_t> reserve_for_testing{0};

// CRC-32 (the polynomial of zip and PNG) of `text`.
uint32_t Crc32(std::string_view text) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> values{};
    for (uint32_t n = 0; n < values.size(); ++n) {
      uint32_t c = n;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      values[n] = c;
    }
    return values;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : text) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The check value as eight hexadecimal digits, high byte first.
std::string CheckText(uint32_t check) {
  const char bytes[4] = {static_cast<char>(check >> 24), static_cast<char>(check >> 16),
                         static_cast<char>(check >> 8), static_cast<char>(check)};
  return HexEncode(std::string_view(bytes, sizeof bytes));
}

// A check value as CheckText writes it, so that a changed byte never reads as the same value.
bool ParseCheck(std::string_view text, uint32_t& check) {
  std::string bytes;
  if (text.size() != kCheckLength - 1 ||
      text.find_first_not_of("0123456789ABCDEF") != std::string_view::npos ||
      !HexDecodeStrict(text, bytes)) {
    return false;
  }
  check = 0;
  for (unsigned char byte : bytes) check = check << 8 | byte;
  return true;
}

// Reads a decimal number without sign from the front of `text`; false when there is none.
bool TakeNumber(std::string_view& text, uint64_t& value) {
  size_t digits = 0;
  value = 0;
  while (digits < text.size() && digits < 19 && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
    ++digits;
  }
  text.remove_prefix(digits);
  return digits > 0;
}

// Takes " <number>" from the front of `text`.
bool TakeSpacedNumber(std::string_view& text, uint64_t& value) {
  if (text.empty() || text[0] != ' ') return false;
  text.remove_prefix(1);
  return TakeNumber(text, value);
}

// A record: "R <length> <body check> <head check>", a line end and the body, which holds its
// changes: "P <key> <length>", a line end, the entry's text and a line end; or "E <key>" and a
// line end. The head check covers the head line before it, so a damaged length is told from an
// interrupted write.
std::string Frame(const std::vector<JournalFile::Change>& changes) {
  std::string body;
  for (const JournalFile::Change& change : changes) {
    if (change.kind == JournalFile::Change::Kind::kPut) {
      body += "P " + std::to_string(change.key) + " " + std::to_string(change.text.size()) + "\n";
      body += change.text + "\n";
    } else {
      body += "E " + std::to_string(change.key) + "\n";
    }
  }
  const std::string head = "R " + std::to_string(body.size()) + " " + CheckText(Crc32(body));
  return head + " " + CheckText(Crc32(head)) + "\n" + body;
}

// The changes of a record's body; false when it is not made of changes.
bool ParseBody(std::string_view body, std::vector<JournalFile::Change>& changes) {
  while (!body.empty()) {
    JournalFile::Change change;
    if (body.size() < 2 || (body[0] != 'P' && body[0] != 'E')) return false;
    change.kind =
        body[0] == 'P' ? JournalFile::Change::Kind::kPut : JournalFile::Change::Kind::kErase;
    body.remove_prefix(1);
    if (!TakeSpacedNumber(body, change.key)) return false;
    if (change.kind == JournalFile::Change::Kind::kPut) {
      uint64_t length = 0;
      if (!TakeSpacedNumber(body, length) || body.empty() || body[0] != '\n') return false;
      body.remove_prefix(1);
      if (body.size() <= length || body[length] != '\n') return false;
      change.text = std::string(body.substr(0, length));
      body.remove_prefix(length);
    }
    if (body.empty() || body[0] != '\n') return false;
    body.remove_prefix(1);
    changes.push_back(std::move(change));
  }
  return true;
}

enum class RecordRead { kWhole, kUnfinished, kBad };

// The record at `pos` of `content`: its changes and the position after it when it is whole.
RecordRead ReadRecord(std::string_view content, size_t pos,
                      std::vector<JournalFile::Change>& changes, size_t& end) {
  const std::string_view rest = content.substr(pos);
  const size_t line_end = rest.find('\n');
  if (line_end == std::string_view::npos) {
    return rest.size() <= kMaxHeadLength ? RecordRead::kUnfinished : RecordRead::kBad;
  }
  std::string_view line = rest.substr(0, line_end);
  if (line.size() > kMaxHeadLength || line.size() < 2 * kCheckLength || line.substr(0, 2) != "R ") {
    return RecordRead::kBad;
  }
  uint32_t head_check = 0;
  uint32_t body_check = 0;
  if (!ParseCheck(line.substr(line.size() - kCheckLength + 1), head_check) ||
      line[line.size() - kCheckLength] != ' ' ||
      Crc32(line.substr(0, line.size() - kCheckLength)) != head_check) {
    return RecordRead::kBad;
  }
  line.remove_prefix(1);
  uint64_t length = 0;
  if (!TakeSpacedNumber(line, length) || line.size() != 2 * kCheckLength || line[0] != ' ' ||
      !ParseCheck(line.substr(1, kCheckLength - 1), body_check)) {
    return RecordRead::kBad;
  }
  const std::string_view after_head = rest.substr(line_end + 1);
  if (after_head.size() < length) return RecordRead::kUnfinished;
  const std::string_view body = after_head.substr(0, length);
  changes.clear();
  if (Crc32(body) != body_check || !ParseBody(body, changes)) return RecordRead::kBad;
  end = pos + line_end + 1 + length;
  return RecordRead::kWhole;
}

// The first place after `pos` where a whole record begins, or npos. It need not follow a line
// end: the damage may have struck the last byte of the record before.
size_t FindWholeRecord(std::string_view content, size_t pos) {
  std::vector<JournalFile::Change> changes;
  for (size_t at = content.find("R ", pos + 1); at != std::string_view::npos;
       at = content.find("R ", at + 1)) {
    size_t end = 0;
    if (ReadRecord(content, at, changes, end) == RecordRead::kWhole) return at;
  }
  return std::string_view::npos;
}

void ApplyTo(std::map<uint64_t, std::string>& entries,
             const std::vector<JournalFile::Change>& changes) {
  for (const JournalFile::Change& change : changes) {
    if (change.kind == JournalFile::Change::Kind::kPut) {
      entries[change.key] = change.text;
    } else {
      entries.erase(change.key);
    }
  }
}

bool WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// Allocates the file's space from `offset` on for `length` bytes without changing its size.
bool Allocate(int fd, off_t offset, off_t length) {
  if (disk_full_for_testing) {
    errno = ENOSPC;
    return false;
  }
  return fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) == 0;
}

// The time in the name of a damaged copy of `journal`; false when `name` is not one.
bool DamagedCopyTime(const std::string& journal, const std::string& name, std::time_t& time) {
  const std::string prefix = journal + std::string(kDamagedInfix);
  if (name.rfind(prefix, 0) != 0) return false;
  std::tm stamp{};
  const char* end = strptime(name.c_str() + prefix.size(), kStampFormat, &stamp);
  if (end == nullptr || (*end != '\0' && *end != '-')) return false;
  stamp.tm_isdst = -1;
  time = std::mktime(&stamp);
  return time != -1;
}

// The head line of a change in the form of one change per record: "P <key> <length> <check>" or
// "E ...".
bool ParseOldHead(std::string_view line, JournalFile::Change& change, uint64_t& length,
                  uint32_t& check) {
  if (line.size() > kMaxHeadLength || line.empty() || (line[0] != 'P' && line[0] != 'E')) {
    return false;
  }
  change.kind =
      line[0] == 'P' ? JournalFile::Change::Kind::kPut : JournalFile::Change::Kind::kErase;
  line.remove_prefix(1);
  return TakeSpacedNumber(line, change.key) && TakeSpacedNumber(line, length) &&
         line.size() == kCheckLength && line[0] == ' ' && ParseCheck(line.substr(1), check);
}

// Reads the changes of a journal in the form of one change per record: "P <key> <length> <check>"
// (or "E ..."), a line end, the entry's text and a line end, the check value covering the head
// before it and the text. A change that fails its check is left out.
JournalFile::OpenResult LoadOneChangePerRecord(std::string_view rest,
                                               std::map<uint64_t, std::string>& entries,
                                               uint64_t& last_key, std::string& found) {
  using OpenResult = JournalFile::OpenResult;
  size_t failed_checks = 0;
  while (!rest.empty()) {
    const size_t line_end = rest.find('\n');
    std::string_view line = rest.substr(0, line_end);
    if (line_end == std::string_view::npos && line.size() <= kMaxHeadLength) {
      found = "ends in an unfinished change (an interrupted write), which is left out";
      return OpenResult::kUnfinishedTail;
    }
    JournalFile::Change change;
    uint64_t length = 0;
    uint32_t check = 0;
    if (line_end == std::string_view::npos || !ParseOldHead(line, change, length, check)) {
      found = "is damaged: a change cannot be read, nor anything after it";
      return OpenResult::kDamaged;
    }
    const std::string_view after_head = rest.substr(line_end + 1);
    if (after_head.size() <= length) {
      found = "ends in an unfinished change (an interrupted write), which is left out";
      return OpenResult::kUnfinishedTail;
    }
    if (after_head[length] != '\n') {
      found = "is damaged: a change cannot be read, nor anything after it";
      return OpenResult::kDamaged;
    }
    change.text = std::string(after_head.substr(0, length));
    rest = after_head.substr(length + 1);
    last_key = std::max(last_key, change.key);
    const std::string checked(line.substr(0, line.size() - kCheckLength));
    if (Crc32(checked + "\n" + change.text) != check) {
      ++failed_checks;
      continue;
    }
    ApplyTo(entries, {change});
  }
  if (failed_checks == 0) return OpenResult::kOk;
  found = "is damaged: " + std::to_string(failed_checks) + " changes failed their check";
  return OpenResult::kDamaged;
}

}  // namespace

struct JournalFile::Loaded {
  std::string found;
  // An unfinished last record begins here (-1: none).
  off_t cut_at = -1;
  // The file is in the form of one change per record.
  bool older_form = false;
};

JournalFile::~JournalFile() { CloseFile(); }

void JournalFile::SetDiskFullForTesting(bool full) { disk_full_for_testing = full; }

void JournalFile::SetReserveForTesting(off_t bytes) { reserve_for_testing = bytes; }

JournalFile::OpenResult JournalFile::Open(const std::string& path) {
  platform::MutexLock lock(mutex_);
  if (path == path_ && usable_) return OpenResult::kOk;
  CloseFile();
  path_ = path;
  usable_ = false;
  entries_.clear();
  last_key_ = 0;
  last_key_at_open_ = 0;
  changes_in_file_ = 0;
  unflushed_ = false;
  rewrite_ = false;
  error_text_.clear();
  error_reason_.clear();
  open_notes_.clear();
  reserve_ = reserve_for_testing != 0 ? reserve_for_testing.load() : kJournalReserveBytes;
  RemoveOldDamagedCopies();

  std::string content;
  if (const int error = platform::ReadWholeFile(path_, content); error != 0) {
    if (error != ENOENT) {
      Fail("cannot be read", error);
      return OpenResult::kFailed;
    }
    usable_ = Rewrite(entries_);
    return usable_ ? OpenResult::kOk : OpenResult::kFailed;
  }
  Loaded loaded;
  const OpenResult result = Load(content, loaded);
  last_key_at_open_ = last_key_;
  if (result == OpenResult::kDamaged) {
    // Nothing of the file is lost: it stays as it is under another name, and what could be read
    // of it goes into a new file.
    std::string aside;
    if (!KeepDamagedFileAside(loaded.found, aside)) return OpenResult::kFailed;
    usable_ = Rewrite(entries_);
    if (!usable_) return OpenResult::kFailed;
    error_text_ = path_ + " " + loaded.found + "; the file as it was is kept as " + aside +
                  ", and " + std::to_string(entries_.size()) + " entries are taken over";
    open_notes_.push_back(error_text_);
    return result;
  }
  if (loaded.older_form) {
    usable_ = Rewrite(entries_);
    if (!usable_) return OpenResult::kFailed;
    open_notes_.push_back(path_ + " was in the form of one change per record" +
                          (result == OpenResult::kUnfinishedTail ? " and " + loaded.found : "") +
                          "; it is rewritten in the current form with its " +
                          std::to_string(entries_.size()) + " entries");
    return result;
  }
  size_ = static_cast<off_t>(content.size());
  if (!OpenForAppending()) return OpenResult::kFailed;
  if (result == OpenResult::kUnfinishedTail) {
    if (ftruncate(fd_, loaded.cut_at) != 0 || fdatasync(fd_) != 0) {
      Fail(loaded.found + ", but it cannot be cut off", errno);
      CloseFile();
      return OpenResult::kFailed;
    }
    size_ = loaded.cut_at;
    error_text_ = path_ + " " + loaded.found;
    open_notes_.push_back(error_text_);
  }
  KeepReserve();
  compact_at_ = std::max(changes_in_file_, kRewriteAfterChanges);
  usable_ = true;
  return result;
}

JournalFile::OpenResult JournalFile::Load(const std::string& content, Loaded& loaded) {
  const std::string_view text(content);
  const std::string_view unfinished =
      "ends in an unfinished record (an interrupted write), which is cut off";
  if (text.substr(0, kHeaderOneChangePerRecord.size()) == kHeaderOneChangePerRecord) {
    loaded.older_form = true;
    return LoadOneChangePerRecord(text.substr(kHeaderOneChangePerRecord.size()), entries_,
                                  last_key_, loaded.found);
  }
  size_t pos = 0;
  size_t damaged = 0;
  if (text.substr(0, kHeader.size()) == kHeader) {
    pos = kHeader.size();
  } else {
    // The head of the file is damaged: the records after it are looked for.
    ++damaged;
    pos = FindWholeRecord(text, 0);
  }
  std::vector<Change> changes;
  while (pos < text.size()) {
    size_t end = 0;
    const RecordRead read = ReadRecord(text, pos, changes, end);
    if (read == RecordRead::kWhole) {
      ApplyTo(entries_, changes);
      for (const Change& change : changes) last_key_ = std::max(last_key_, change.key);
      changes_in_file_ += changes.size();
      pos = end;
      continue;
    }
    const size_t next = FindWholeRecord(text, pos);
    if (read == RecordRead::kUnfinished && next == std::string_view::npos) {
      loaded.cut_at = static_cast<off_t>(pos);
      break;
    }
    ++damaged;
    pos = next;
  }
  if (damaged == 0 && loaded.cut_at < 0) return OpenResult::kOk;
  if (damaged == 0) {
    loaded.found = std::string(unfinished);
    return OpenResult::kUnfinishedTail;
  }
  loaded.found = "is damaged: " + std::to_string(damaged) +
                 (damaged == 1 ? " record fails its check" : " records fail their check");
  return OpenResult::kDamaged;
}

bool JournalFile::KeepDamagedFileAside(const std::string& found, std::string& aside) {
  char stamp[32];
  const std::tm now = platform::LocalTime(platform::Now());
  std::strftime(stamp, sizeof stamp, kStampFormat, &now);
  aside = path_ + std::string(kDamagedInfix) + stamp;
  struct stat status;
  for (int n = 2; stat(aside.c_str(), &status) == 0; ++n) {
    aside = path_ + std::string(kDamagedInfix) + stamp + "-" + std::to_string(n);
  }
  if (rename(path_.c_str(), aside.c_str()) != 0) {
    return Fail(found + "; it cannot be kept aside as " + aside, errno);
  }
  return true;
}

void JournalFile::RemoveOldDamagedCopies() {
  const std::filesystem::path journal(path_);
  const std::string folder = journal.parent_path().empty() ? "." : journal.parent_path().string();
  const std::time_t limit = std::chrono::system_clock::to_time_t(
      platform::Now() - std::chrono::hours(24) * kDamagedCopyDays);
  std::error_code error;
  for (const auto& file : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = file.path().filename().string();
    std::time_t made = 0;
    if (!DamagedCopyTime(journal.filename().string(), name, made) || made >= limit) continue;
    const std::string copy = file.path().string();
    if (unlink(copy.c_str()) == 0) {
      open_notes_.push_back(copy + ", a damaged copy older than " +
                            std::to_string(kDamagedCopyDays) + " days, is removed");
    } else {
      open_notes_.push_back(copy + ", a damaged copy older than " +
                            std::to_string(kDamagedCopyDays) +
                            " days, cannot be removed: " + platform::SystemErrorText(errno));
    }
  }
}

bool JournalFile::Apply(std::vector<Change>& changes, bool flush) {
  platform::MutexLock lock(mutex_);
  // The reason stays in the error text from Open.
  if (!usable_) return false;
  std::vector<Change> written;
  std::set<uint64_t> put;
  for (Change& change : changes) {
    if (change.kind == Change::Kind::kPut) {
      if (change.key == 0) change.key = ++last_key_;
      put.insert(change.key);
    } else if (entries_.count(change.key) == 0 && put.count(change.key) == 0) {
      continue;  // erasing what is not there changes nothing
    }
    written.push_back(change);
  }
  if (written.empty()) return true;
  if (rewrite_ || fd_ < 0) {
    std::map<uint64_t, std::string> after = entries_;
    ApplyTo(after, written);
    if (!Rewrite(after)) return false;
    entries_ = std::move(after);
    return true;
  }
  const std::string record = Frame(written);
  const off_t end = size_ + static_cast<off_t>(record.size());
  const bool beyond_reserve = disk_full_for_testing && end > reserved_end_;
  if (beyond_reserve || !WriteAll(fd_, record)) {
    const int error = beyond_reserve ? ENOSPC : errno;
    // A part of a record would be taken for an interrupted write: cut it off again.
    if (!beyond_reserve) {
      if (ftruncate(fd_, size_) != 0) rewrite_ = true;
      // The cut frees what was allocated beyond the end.
      reserved_end_ = size_;
    }
    return Fail("cannot be written", error);
  }
  size_ = end;
  reserved_end_ = std::max(reserved_end_, size_);
  if (flush && fdatasync(fd_) != 0) {
    // Whether the record reached the disk is not known: the next change rewrites the file.
    rewrite_ = true;
    return Fail("cannot be flushed", errno);
  }
  unflushed_ = !flush;
  changes_in_file_ += written.size();
  ApplyTo(entries_, written);
  KeepReserve();
  if (changes_in_file_ >= compact_at_ && changes_in_file_ > 4 * entries_.size()) {
    // The record is written; a rewrite that fails (a full disk) is tried again later, and the
    // record after goes into the reserve meanwhile.
    if (!Rewrite(entries_)) compact_at_ = changes_in_file_ + kRewriteAfterChanges;
  }
  return true;
}

bool JournalFile::Flush() {
  platform::MutexLock lock(mutex_);
  if (!unflushed_ || fd_ < 0) return true;
  if (fdatasync(fd_) != 0) {
    rewrite_ = true;
    return Fail("cannot be flushed", errno);
  }
  unflushed_ = false;
  return true;
}

bool JournalFile::Compact() {
  platform::MutexLock lock(mutex_);
  return usable_ && Rewrite(entries_);
}

std::map<uint64_t, std::string> JournalFile::Entries() const {
  platform::MutexLock lock(mutex_);
  return entries_;
}

uint64_t JournalFile::LastKeyAtOpen() const {
  platform::MutexLock lock(mutex_);
  return last_key_at_open_;
}

std::string JournalFile::GetErrorText() const {
  platform::MutexLock lock(mutex_);
  return error_text_;
}

std::string JournalFile::GetErrorReason() const {
  platform::MutexLock lock(mutex_);
  return error_reason_;
}

std::vector<std::string> JournalFile::TakeOpenNotes() {
  platform::MutexLock lock(mutex_);
  return std::exchange(open_notes_, {});
}

bool JournalFile::Rewrite(const std::map<uint64_t, std::string>& entries) {
  std::string content(kHeader);
  for (const auto& [key, text] : entries) {
    content += Frame({Change{Change::Kind::kPut, key, text}});
  }
  if (disk_full_for_testing) return Fail("cannot be written", ENOSPC);
  AtomicFileWriter writer(path_, kJournalMode);
  if (!writer.Create() || !writer.Commit(content)) return Fail("cannot be written", writer.error());
  CloseFile();
  size_ = static_cast<off_t>(content.size());
  reserved_end_ = size_;
  changes_in_file_ = entries.size();
  compact_at_ = std::max(changes_in_file_, kRewriteAfterChanges);
  unflushed_ = false;
  // The content is on disk; without a descriptor the next change rewrites it once more.
  rewrite_ = !OpenForAppending();
  if (!rewrite_) KeepReserve();
  return true;
}

bool JournalFile::OpenForAppending() {
  fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return Fail("cannot be opened for writing", errno);
  // A file from before may have been readable by others: it holds card data.
  fchmod(fd_, kJournalMode);
  reserved_end_ = size_;
  return true;
}

void JournalFile::KeepReserve() {
  if (reserved_end_ - size_ >= reserve_ / 2) return;
  // Without the space (a full disk, or a file system that cannot allocate ahead) the appends use
  // what is left of the reserve, then the disk's free space.
  if (Allocate(fd_, size_, reserve_)) reserved_end_ = size_ + reserve_;
}

bool JournalFile::Fail(const std::string& what, int error) {
  error_reason_ = what;
  if (error != 0) error_reason_ += ": " + platform::SystemErrorText(error);
  error_text_ = path_ + " " + what;
  if (error != 0) {
    error_text_ += ": " + platform::SystemErrorText(error) + " (" + std::to_string(error) + ")";
  }
  return false;
}

void JournalFile::CloseFile() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace qvx

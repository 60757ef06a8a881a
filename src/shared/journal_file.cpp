#include "shared/journal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <set>
#include <string_view>

#include "platform/clock.h"
#include "platform/system_error.h"
#include "platform/whole_file.h"
#include "shared/atomic_file.h"
#include "shared/hex.h"

namespace qvx {
namespace {

// The first line of every journal.
constexpr std::string_view kHeader = "qvx journal 1\n";
constexpr mode_t kJournalMode = 0600;
// The longest head line of a change: "P", the key, the length and the check value.
constexpr size_t kMaxHeadLength = 64;
// " " and eight hexadecimal digits at the end of a head line.
constexpr size_t kCheckLength = 9;
// The file is rewritten once it holds this many changes and four times as many as entries.
constexpr size_t kRewriteAfterChanges = 1024;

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

// One change as the file holds it: "P <key> <length> <check>" (or "E ..."), a line end, the
// entry's text and a line end. The check value covers the head before it and the text.
std::string Frame(const JournalFile::Change& change) {
  const bool put = change.kind == JournalFile::Change::Kind::kPut;
  const std::string& text = put ? change.text : std::string();
  const std::string head = std::string(put ? "P " : "E ") + std::to_string(change.key) + " " +
                           std::to_string(text.size());
  return head + " " + CheckText(Crc32(head + "\n" + text)) + "\n" + text + "\n";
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

struct Head {
  JournalFile::Change::Kind kind;
  uint64_t key;
  uint64_t length;
  uint32_t check;
};

bool ParseHead(std::string_view line, Head& head) {
  if (line.size() < 2 || (line[0] != 'P' && line[0] != 'E') || line[1] != ' ') return false;
  head.kind = line[0] == 'P' ? JournalFile::Change::Kind::kPut : JournalFile::Change::Kind::kErase;
  line.remove_prefix(2);
  if (!TakeNumber(line, head.key) || line.empty() || line[0] != ' ') return false;
  line.remove_prefix(1);
  if (!TakeNumber(line, head.length) || line.size() != kCheckLength || line[0] != ' ') return false;
  std::string check;
  if (!HexDecodeStrict(line.substr(1), check)) return false;
  head.check = 0;
  for (unsigned char byte : check) head.check = head.check << 8 | byte;
  return true;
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

}  // namespace

JournalFile::~JournalFile() { CloseFile(); }

JournalFile::OpenResult JournalFile::Open(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (path == path_ && usable_) return OpenResult::kOk;
  CloseFile();
  path_ = path;
  usable_ = false;
  entries_.clear();
  last_key_ = 0;
  changes_in_file_ = 0;
  unflushed_ = false;
  rewrite_ = false;
  error_text_.clear();

  std::string content;
  if (const int error = platform::ReadWholeFile(path_, content); error != 0) {
    if (error != ENOENT) {
      Fail("cannot be read", error);
      return OpenResult::kFailed;
    }
    usable_ = Rewrite(entries_);
    return usable_ ? OpenResult::kOk : OpenResult::kFailed;
  }
  std::string found;
  const OpenResult loaded = Load(content, found);
  if (loaded == OpenResult::kOk) {
    size_ = static_cast<off_t>(content.size());
    usable_ = OpenForAppending();
    return usable_ ? OpenResult::kOk : OpenResult::kFailed;
  }
  // Nothing of the file is lost: it stays as it is under another name, and what could be read of
  // it goes into a new file.
  std::string aside;
  if (!KeepDamagedFileAside(found, aside)) return OpenResult::kFailed;
  usable_ = Rewrite(entries_);
  if (!usable_) return OpenResult::kFailed;
  error_text_ = path_ + " " + found + "; the file as it was is kept as " + aside + ", and " +
                std::to_string(entries_.size()) + " entries are taken over";
  return loaded;
}

JournalFile::OpenResult JournalFile::Load(const std::string& content, std::string& found) {
  std::string_view rest(content);
  if (rest.substr(0, kHeader.size()) != kHeader) {
    found = "is damaged: it does not begin as a journal";
    return OpenResult::kDamaged;
  }
  rest.remove_prefix(kHeader.size());
  size_t failed_checks = 0;
  while (!rest.empty()) {
    const size_t line_end = rest.find('\n');
    const std::string_view line = rest.substr(0, line_end);
    Head head;
    if (line_end == std::string_view::npos && line.size() <= kMaxHeadLength) {
      found = "ends in an unfinished change (an interrupted write), which is left out";
      return OpenResult::kUnfinishedTail;
    }
    if (line_end == std::string_view::npos || line.size() > kMaxHeadLength ||
        !ParseHead(line, head)) {
      found = "is damaged: a change cannot be read, nor anything after it";
      return OpenResult::kDamaged;
    }
    const std::string_view after_head = rest.substr(line_end + 1);
    if (after_head.size() <= head.length) {
      found = "ends in an unfinished change (an interrupted write), which is left out";
      return OpenResult::kUnfinishedTail;
    }
    if (after_head[head.length] != '\n') {
      found = "is damaged: a change cannot be read, nor anything after it";
      return OpenResult::kDamaged;
    }
    const std::string text(after_head.substr(0, head.length));
    rest = after_head.substr(head.length + 1);
    // Even a change that fails its check keeps its key from being handed out again.
    if (head.key > last_key_) last_key_ = head.key;
    // The head without its check value, as Frame made it.
    const std::string checked(line.substr(0, line.size() - kCheckLength));
    if (Crc32(checked + "\n" + text) != head.check) {
      ++failed_checks;
      continue;
    }
    ApplyTo(entries_, {Change{head.kind, head.key, text}});
    ++changes_in_file_;
  }
  if (failed_checks == 0) return OpenResult::kOk;
  found = "is damaged: " + std::to_string(failed_checks) + " changes failed their check";
  return OpenResult::kDamaged;
}

bool JournalFile::KeepDamagedFileAside(const std::string& found, std::string& aside) {
  char stamp[32];
  const std::tm now = platform::LocalTime(platform::Now());
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &now);
  aside = path_ + ".damaged-" + stamp;
  struct stat status;
  for (int n = 2; stat(aside.c_str(), &status) == 0; ++n) {
    aside = path_ + ".damaged-" + stamp + "-" + std::to_string(n);
  }
  if (rename(path_.c_str(), aside.c_str()) != 0) {
    return Fail(found + "; it cannot be kept aside as " + aside, errno);
  }
  return true;
}

bool JournalFile::Apply(std::vector<Change>& changes, bool flush) {
  std::lock_guard lock(mutex_);
  // The reason stays in the error text from Open.
  if (!usable_) return false;
  std::string text;
  size_t written = 0;
  std::set<uint64_t> put;
  for (Change& change : changes) {
    if (change.kind == Change::Kind::kPut) {
      if (change.key == 0) change.key = ++last_key_;
      put.insert(change.key);
    } else if (entries_.count(change.key) == 0 && put.count(change.key) == 0) {
      continue;  // erasing what is not there changes nothing
    }
    text += Frame(change);
    ++written;
  }
  if (written == 0) return true;
  if (rewrite_ || fd_ < 0) {
    std::map<uint64_t, std::string> after = entries_;
    ApplyTo(after, changes);
    if (!Rewrite(after)) return false;
    entries_ = std::move(after);
    return true;
  }
  if (!WriteAll(fd_, text)) {
    const int error = errno;
    // A partial change would make the rest of the file unreadable: cut it off again.
    if (ftruncate(fd_, size_) != 0) rewrite_ = true;
    return Fail("cannot be written", error);
  }
  size_ += static_cast<off_t>(text.size());
  changes_in_file_ += written;
  ApplyTo(entries_, changes);
  unflushed_ = true;
  if (flush) {
    if (fdatasync(fd_) != 0) {
      rewrite_ = true;
      return Fail("cannot be flushed", errno);
    }
    unflushed_ = false;
  }
  if (changes_in_file_ >= kRewriteAfterChanges && changes_in_file_ > 4 * entries_.size()) {
    // The changes are written; a failed rewrite is tried again with the next change.
    if (!Rewrite(entries_)) rewrite_ = true;
  }
  return true;
}

bool JournalFile::Flush() {
  std::lock_guard lock(mutex_);
  if (!unflushed_ || fd_ < 0) return true;
  if (fdatasync(fd_) != 0) {
    rewrite_ = true;
    return Fail("cannot be flushed", errno);
  }
  unflushed_ = false;
  return true;
}

std::map<uint64_t, std::string> JournalFile::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::string JournalFile::GetErrorText() const {
  std::lock_guard lock(mutex_);
  return error_text_;
}

bool JournalFile::Rewrite(const std::map<uint64_t, std::string>& entries) {
  std::string content(kHeader);
  for (const auto& [key, text] : entries) content += Frame(Change{Change::Kind::kPut, key, text});
  AtomicFileWriter writer(path_, kJournalMode);
  if (!writer.Create() || !writer.Commit(content)) return Fail("cannot be written", writer.error());
  CloseFile();
  size_ = static_cast<off_t>(content.size());
  changes_in_file_ = entries.size();
  unflushed_ = false;
  // The content is on disk; without a descriptor the next change rewrites it once more.
  rewrite_ = !OpenForAppending();
  return true;
}

bool JournalFile::OpenForAppending() {
  fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return Fail("cannot be opened for writing", errno);
  // A file from before may have been readable by others: it holds card data.
  fchmod(fd_, kJournalMode);
  return true;
}

bool JournalFile::Fail(const std::string& what, int error) {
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

#include "shared/journal_file.h"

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
#include <string_view>

#include "platform/clock.h"
#include "platform/hook.h"
#include "platform/system_error.h"
#include "platform/whole_file.h"
#include "shared/atomic_file.h"
#include "shared/hex.h"

namespace qvx {
namespace {

using Change = JournalFile::Change;
using Entries = JournalFile::Entries;
using OpenResult = JournalFile::OpenResult;

// The first line of a journal in each form it has had: the current one; the one whose entries'
// texts stand unescaped, so that after damage nothing tells a record from a stored text; and the
// one of one change per record.
constexpr std::string_view kHeader = "qvx journal 3\n";
constexpr std::string_view kHeaderUnescaped = "qvx journal 2\n";
constexpr std::string_view kHeaderOneChangePerRecord = "qvx journal 1\n";
enum class Form { kCurrent, kUnescaped, kOneChangePerRecord };

constexpr mode_t kJournalMode = 0600;
// The longest head line of a record or of an older change: a letter, numbers and check values.
constexpr size_t kMaxHeadLength = 64;
// " " and eight hexadecimal digits: a check value at the end of a head line.
constexpr size_t kCheckLength = 9;
// The file is rewritten once it holds this many changes and four times as many as entries.
constexpr size_t kRewriteAfterChanges = 1024;
// The name of a copy kept aside: the journal's, one of these, the date and time, maybe "-<n>".
constexpr std::string_view kDamagedInfix = ".damaged-";
constexpr std::string_view kEarlierFormInfix = ".earlier-form-";
constexpr const char* kStampFormat = "%Y%m%d-%H%M%S";
// "20260304-100000"
constexpr size_t kStampLength = 15;
// The search for the true length of older changes whose length is damaged hashes at most this
// many times the file's size.
constexpr size_t kRecoveryBytesPerByte = 4;

std::atomic<bool> disk_full_for_testing{false};
std::atomic<off_t> reserve_for_testing{0};

platform::Hook<void(const std::string&, off_t)>& FlushHook() {
  static platform::Hook<void(const std::string&, off_t)> hook;
  return hook;
}

// CRC-32 (the polynomial of zip and PNG) of `text`, continuing the CRC-32 of what went before it.
uint32_t Crc32(std::string_view text, uint32_t before = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> values{};
    for (uint32_t n = 0; n < values.size(); ++n) {
      uint32_t c = n;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      values[n] = c;
    }
    return values;
  }();
  uint32_t crc = before ^ 0xFFFFFFFFu;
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

// An entry's text with '%', the line end and 'R' as "%25", "%0A" and "%52".
std::string Escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '%':
        escaped += "%25";
        break;
      case '\n':
        escaped += "%0A";
        break;
      case 'R':
        escaped += "%52";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// The text that Escape gave `escaped`; false when Escape cannot have written it.
bool Unescape(std::string_view escaped, std::string& text) {
  text.clear();
  text.reserve(escaped.size());
  for (size_t at = 0; at < escaped.size(); ++at) {
    const char c = escaped[at];
    if (c == '\n' || c == 'R') return false;
    if (c != '%') {
      text += c;
      continue;
    }
    const std::string_view code = escaped.substr(at + 1, 2);
    if (code == "25") {
      text += '%';
    } else if (code == "0A") {
      text += '\n';
    } else if (code == "52") {
      text += 'R';
    } else {
      return false;
    }
    at += 2;
  }
  return true;
}

// A record: "R <length> <body check> <head check>", a line end and the body, which holds its
// changes: "P <key> <length>", a line end, the entry's escaped text and a line end; or "E <key>"
// and a line end. The head check covers the head line before it, so the length can be trusted
// when the head's check holds, and a damaged length is told from an interrupted write.
std::string Frame(const std::vector<Change>& changes) {
  std::string body;
  for (const Change& change : changes) {
    if (change.kind == Change::Kind::kPut) {
      const std::string text = Escape(change.text);
      body += "P " + std::to_string(change.key) + " " + std::to_string(text.size()) + "\n";
      body += text + "\n";
    } else {
      body += "E " + std::to_string(change.key) + "\n";
    }
  }
  const std::string head = "R " + std::to_string(body.size()) + " " + CheckText(Crc32(body));
  return head + " " + CheckText(Crc32(head)) + "\n" + body;
}

// The changes of a record's body; false when it is not made of changes.
bool ParseBody(std::string_view body, Form form, std::vector<Change>& changes) {
  while (!body.empty()) {
    Change change;
    if (body.size() < 2 || (body[0] != 'P' && body[0] != 'E')) return false;
    change.kind = body[0] == 'P' ? Change::Kind::kPut : Change::Kind::kErase;
    body.remove_prefix(1);
    if (!TakeSpacedNumber(body, change.key)) return false;
    if (change.kind == Change::Kind::kPut) {
      uint64_t length = 0;
      if (!TakeSpacedNumber(body, length) || body.empty() || body[0] != '\n') return false;
      body.remove_prefix(1);
      if (body.size() <= length || body[length] != '\n') return false;
      const std::string_view text = body.substr(0, length);
      if (form == Form::kCurrent) {
        if (!Unescape(text, change.text)) return false;
      } else {
        change.text = std::string(text);
      }
      body.remove_prefix(length);
    }
    if (body.empty() || body[0] != '\n') return false;
    body.remove_prefix(1);
    changes.push_back(std::move(change));
  }
  return true;
}

enum class RecordRead {
  kWhole,       // its changes are read
  kUnfinished,  // its head, or the body that its head announces, runs to the end of the file
  kBadBody,     // its head holds, its body fails its check: the record ends where its head says
  kBadHead,     // no record begins here
};

// The record at `pos` of `content`: its changes when it is whole, and where it ends when its
// head holds. Looks at most kMaxHeadLength bytes ahead before it knows a head.
RecordRead ReadRecord(std::string_view content, size_t pos, Form form, std::vector<Change>& changes,
                      size_t& end) {
  const std::string_view rest = content.substr(pos);
  const size_t line_end = rest.substr(0, kMaxHeadLength + 1).find('\n');
  if (line_end == std::string_view::npos) {
    return rest.size() <= kMaxHeadLength && rest[0] == 'R' ? RecordRead::kUnfinished
                                                           : RecordRead::kBadHead;
  }
  std::string_view line = rest.substr(0, line_end);
  if (line.size() < 2 * kCheckLength || line.substr(0, 2) != "R ") return RecordRead::kBadHead;
  uint32_t head_check = 0;
  uint32_t body_check = 0;
  if (!ParseCheck(line.substr(line.size() - kCheckLength + 1), head_check) ||
      line[line.size() - kCheckLength] != ' ' ||
      Crc32(line.substr(0, line.size() - kCheckLength)) != head_check) {
    return RecordRead::kBadHead;
  }
  line.remove_prefix(1);
  uint64_t length = 0;
  if (!TakeSpacedNumber(line, length) || line.size() != 2 * kCheckLength || line[0] != ' ' ||
      !ParseCheck(line.substr(1, kCheckLength - 1), body_check)) {
    return RecordRead::kBadHead;
  }
  const std::string_view after_head = rest.substr(line_end + 1);
  if (after_head.size() < length) return RecordRead::kUnfinished;
  const std::string_view body = after_head.substr(0, length);
  end = pos + line_end + 1 + length;
  changes.clear();
  if (Crc32(body) != body_check || !ParseBody(body, form, changes)) return RecordRead::kBadBody;
  return RecordRead::kWhole;
}

void ApplyTo(Entries& entries, const std::vector<Change>& changes) {
  for (const Change& change : changes) {
    if (change.kind == Change::Kind::kPut) {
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

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The time in the name of a copy of `journal` kept aside; false when `name` is not exactly of
// the form that such copies get, so that no other file is taken for one.
bool KeptAsideTime(const std::string& journal, std::string_view name, std::time_t& time) {
  for (std::string_view infix : {kDamagedInfix, kEarlierFormInfix}) {
    const std::string prefix = journal + std::string(infix);
    if (name.substr(0, prefix.size()) != prefix || name.size() < prefix.size() + kStampLength) {
      continue;
    }
    const std::string stamp(name.substr(prefix.size(), kStampLength));
    const std::string_view count = name.substr(prefix.size() + kStampLength);
    const bool stamp_form = AllDigits(std::string_view(stamp).substr(0, 8)) && stamp[8] == '-' &&
                            AllDigits(std::string_view(stamp).substr(9));
    // "-2", "-3" ...: the copies of one second after the first.
    const bool count_form =
        count.empty() || (count.size() >= 2 && count[0] == '-' && AllDigits(count.substr(1)) &&
                          count[1] != '0' && count != "-1");
    std::tm parts{};
    if (!stamp_form || !count_form || strptime(stamp.c_str(), kStampFormat, &parts) == nullptr) {
      return false;
    }
    parts.tm_isdst = -1;
    time = std::mktime(&parts);
    return time != -1;
  }
  return false;
}

// The head line of a change in the form of one change per record: "P <key> <length> <check>" or
// "E ...". The check value covers the head before it, a line end and the text.
struct OlderHead {
  Change change;
  uint64_t length = 0;
  size_t length_digits = 0;
  // The head up to the length, and the part that the check value covers.
  std::string_view keyed;
  std::string_view checked;
  uint32_t check = 0;
};

bool ParseOlderHead(std::string_view line, OlderHead& head) {
  if (line.size() > kMaxHeadLength || line.empty() || (line[0] != 'P' && line[0] != 'E')) {
    return false;
  }
  head.change.kind = line[0] == 'P' ? Change::Kind::kPut : Change::Kind::kErase;
  std::string_view rest = line.substr(1);
  if (!TakeSpacedNumber(rest, head.change.key) || rest.empty() || rest[0] != ' ') return false;
  head.keyed = line.substr(0, line.size() - rest.size() + 1);
  rest.remove_prefix(1);
  const size_t before_length = rest.size();
  if (!TakeNumber(rest, head.length)) return false;
  head.length_digits = before_length - rest.size();
  head.checked = line.substr(0, line.size() - rest.size());
  return rest.size() == kCheckLength && rest[0] == ' ' && ParseCheck(rest.substr(1), head.check);
}

// Whether the first `length` bytes of `after_head`, ended by a line end, are the text of the
// change of `head`, whose head up to the length is `keyed_length`.
bool OlderChangeHolds(std::string_view after_head, const OlderHead& head,
                      std::string_view keyed_length, size_t length) {
  return after_head.size() > length && after_head[length] == '\n' &&
         Crc32(after_head.substr(0, length), Crc32("\n", Crc32(keyed_length))) == head.check;
}

// The length of the text of an older change whose written length is damaged: the one of as many
// digits with which the change's check value holds; npos when there is none. Each try hashes the
// text up to its end, which `budget` bounds over the whole file.
size_t RecoverOlderLength(std::string_view after_head, const OlderHead& head, size_t& budget) {
  uint64_t lowest = 0;
  uint64_t highest = 9;
  for (size_t digits = 1; digits < head.length_digits; ++digits) {
    lowest = highest + 1;
    highest = highest * 10 + 9;
  }
  for (size_t end = after_head.find('\n', lowest); end != std::string_view::npos && end <= highest;
       end = after_head.find('\n', end + 1)) {
    if (end == head.length) continue;
    if (end > budget) break;
    budget -= end;
    const std::string keyed_length = std::string(head.keyed) + std::to_string(end);
    if (OlderChangeHolds(after_head, head, keyed_length, end)) return end;
  }
  return std::string_view::npos;
}

// Reads the changes of a journal in the form of one change per record: "P <key> <length> <check>"
// (or "E ..."), a line end, the entry's text and a line end. A change whose check fails with the
// length it gives, but holds with another length of as many digits, has a damaged length and is
// taken with the other one. A change that fails its check is left out; when its length cannot be
// trusted either, nothing after it is read, since in this form a stored text may look like a
// change.
OpenResult LoadOneChangePerRecord(std::string_view rest, Entries& entries, uint64_t& last_key,
                                  std::string& found) {
  size_t budget = rest.size() * kRecoveryBytesPerByte;
  size_t failed_checks = 0;
  size_t mended = 0;
  bool unfinished = false;
  bool stopped = false;
  while (!rest.empty() && !unfinished && !stopped) {
    const size_t line_end = rest.substr(0, kMaxHeadLength + 1).find('\n');
    OlderHead head;
    if (line_end == std::string_view::npos && rest.size() <= kMaxHeadLength) {
      unfinished = true;
      continue;
    }
    if (line_end == std::string_view::npos || !ParseOlderHead(rest.substr(0, line_end), head)) {
      stopped = true;
      continue;
    }
    const std::string_view after_head = rest.substr(line_end + 1);
    last_key = std::max(last_key, head.change.key);
    size_t length = head.length;
    if (!OlderChangeHolds(after_head, head, head.checked, length)) {
      length = RecoverOlderLength(after_head, head, budget);
      if (length != std::string_view::npos) ++mended;
    }
    if (length != std::string_view::npos) {
      head.change.text = std::string(after_head.substr(0, length));
      ApplyTo(entries, {head.change});
    } else if (after_head.size() <= head.length) {
      unfinished = true;
      continue;
    } else if (after_head[head.length] != '\n') {
      stopped = true;
      continue;
    } else {
      ++failed_checks;
      length = head.length;
    }
    rest = after_head.substr(length + 1);
  }
  std::vector<std::string> damage;
  if (const size_t failed = failed_checks + (stopped ? 1 : 0); failed > 0) {
    damage.push_back(std::to_string(failed) +
                     (failed == 1 ? " change fails its check" : " changes fail their check") +
                     (stopped ? ", and what follows the last of them cannot be read" : ""));
  }
  if (mended > 0) {
    damage.push_back(mended == 1
                         ? "the length of 1 change is damaged and is mended by its check value"
                         : "the lengths of " + std::to_string(mended) +
                               " changes are damaged and are mended by their check values");
  }
  if (damage.empty()) {
    if (unfinished)
      found = "ends in an unfinished change (an interrupted write), which is left out";
    return unfinished ? OpenResult::kUnfinishedTail : OpenResult::kOk;
  }
  found = "is damaged: " + damage[0] + (damage.size() > 1 ? "; " + damage[1] : "");
  return OpenResult::kDamaged;
}

}  // namespace

struct JournalFile::Loaded {
  Form form = Form::kCurrent;
  std::string found;
  off_t size = 0;
  // An unfinished last record begins here (-1: none).
  off_t cut_at = -1;
};

JournalFile::~JournalFile() {
  platform::MutexLock lock(mutex_);
  CloseFile();
}

void JournalFile::SetDiskFullForTesting(bool full) { disk_full_for_testing = full; }

void JournalFile::SetReserveForTesting(off_t bytes) { reserve_for_testing = bytes; }

void JournalFile::SetFlushHookForTesting(
    std::function<void(const std::string& path, off_t size)> hook) {
  FlushHook().Set(std::move(hook));
}

JournalFile::OpenResult JournalFile::Open(const std::string& path, const Migration& migrate) {
  platform::MutexLock lock(mutex_);
  if (path == path_ && usable_) return OpenResult::kOk;
  // What the file before took in counts as done only once it is on the disk.
  if (!unflushed_.empty()) {
    EndFlush(written_, fd_ >= 0 && fdatasync(fd_) == 0 ? 0 : errno);
    flush_ended_.NotifyAll();
  }
  CloseFile();
  path_ = path;
  usable_ = false;
  entries_.clear();
  last_key_ = 0;
  last_key_at_open_ = 0;
  changes_in_file_ = 0;
  rewrite_ = false;
  keep_aside_as_.clear();
  error_text_.clear();
  error_reason_.clear();
  notes_.clear();
  reserve_ = reserve_for_testing != 0 ? reserve_for_testing.load() : kJournalReserveBytes;
  RemoveOldCopies();

  std::string content;
  if (const int error = platform::ReadWholeFile(path_, content); error != 0) {
    if (error != ENOENT) {
      Fail("cannot be read", error);
      return OpenResult::kFailed;
    }
    std::string aside;
    usable_ = Rewrite(entries_, aside);
    return usable_ ? OpenResult::kOk : OpenResult::kFailed;
  }
  Loaded loaded;
  loaded.size = static_cast<off_t>(content.size());
  const OpenResult result = Load(content, loaded);
  last_key_at_open_ = last_key_;
  if (result == OpenResult::kDamaged || loaded.form != Form::kCurrent) {
    return Recover(loaded, result, migrate);
  }
  size_ = loaded.size;
  if (!OpenForAppending()) return OpenResult::kFailed;
  if (result == OpenResult::kUnfinishedTail) {
    if (ftruncate(fd_, loaded.cut_at) != 0 || fdatasync(fd_) != 0) {
      Fail(loaded.found + ", but it cannot be cut off", errno);
      CloseFile();
      return OpenResult::kFailed;
    }
    size_ = loaded.cut_at;
    error_text_ = path_ + " " + loaded.found;
    notes_.push_back(error_text_);
  }
  KeepReserve();
  compact_at_ = std::max(changes_in_file_, kRewriteAfterChanges);
  usable_ = true;
  return result;
}

JournalFile::OpenResult JournalFile::Load(const std::string& content, Loaded& loaded) {
  const std::string_view text(content);
  if (text.substr(0, kHeaderOneChangePerRecord.size()) == kHeaderOneChangePerRecord) {
    loaded.form = Form::kOneChangePerRecord;
    return LoadOneChangePerRecord(text.substr(kHeaderOneChangePerRecord.size()), entries_,
                                  last_key_, loaded.found);
  }
  size_t pos = 0;
  size_t damaged = 0;
  // Looking for the next record after a place where none begins.
  bool looking = false;
  bool unread_rest = false;
  if (text.substr(0, kHeader.size()) == kHeader) {
    pos = kHeader.size();
  } else if (text.substr(0, kHeaderUnescaped.size()) == kHeaderUnescaped) {
    loaded.form = Form::kUnescaped;
    pos = kHeaderUnescaped.size();
  } else {
    // The head of the file is damaged: the records after it are looked for.
    ++damaged;
    looking = true;
    pos = text.find('R');
  }
  std::vector<Change> changes;
  while (pos < text.size()) {
    size_t end = 0;
    const RecordRead read = ReadRecord(text, pos, loaded.form, changes, end);
    if (read == RecordRead::kWhole) {
      ApplyTo(entries_, changes);
      for (const Change& change : changes) last_key_ = std::max(last_key_, change.key);
      changes_in_file_ += changes.size();
      looking = false;
      pos = end;
    } else if (read == RecordRead::kUnfinished) {
      loaded.cut_at = static_cast<off_t>(pos);
      break;
    } else if (read == RecordRead::kBadBody) {
      ++damaged;
      looking = false;
      pos = end;
    } else {
      if (!looking) ++damaged;
      looking = true;
      if (loaded.form == Form::kUnescaped) {
        unread_rest = true;
        break;
      }
      // Only the writer puts an 'R' into the file, at the start of each record.
      pos = text.find('R', pos + 1);
    }
  }
  if (damaged == 0) {
    if (loaded.cut_at < 0) return OpenResult::kOk;
    loaded.found = "ends in an unfinished record (an interrupted write), which is cut off";
    return OpenResult::kUnfinishedTail;
  }
  loaded.found = "is damaged: " + std::to_string(damaged) +
                 (damaged == 1 ? " record fails its check" : " records fail their check");
  if (unread_rest) {
    loaded.found +=
        ", and what follows the last of them is not read: in the form of an earlier version a "
        "stored text could pass for a record";
  }
  return OpenResult::kDamaged;
}

JournalFile::OpenResult JournalFile::Recover(const Loaded& loaded, OpenResult result,
                                             const Migration& migrate) {
  const bool earlier_form = loaded.form != Form::kCurrent;
  std::string found = path_ + " ";
  if (result == OpenResult::kDamaged) {
    found += loaded.found;
  } else {
    found += "is in the form of an earlier version";
    if (result == OpenResult::kUnfinishedTail) found += " and " + loaded.found;
  }
  std::string problem;
  if (earlier_form && migrate && !migrate(entries_, problem)) {
    error_reason_ = "cannot be read into the current form: " + problem;
    error_text_ = found + "; its entries cannot be turned into the current form (" + problem +
                  "): it stays as it is";
    return OpenResult::kFailed;
  }
  const std::string entries = std::to_string(entries_.size()) + " entries";
  keep_aside_as_ = std::string(result == OpenResult::kDamaged ? kDamagedInfix : kEarlierFormInfix);
  std::string aside;
  if (Rewrite(entries_, aside)) {
    error_text_ = found + "; the file as it was is kept as " + aside + ", and " + entries +
                  (earlier_form ? " are rewritten in the current form" : " are taken over");
    notes_.push_back(error_text_);
    usable_ = true;
    return result;
  }
  const std::string cause = error_reason_;
  if (earlier_form) {
    // New records cannot go into a file of another form.
    keep_aside_as_.clear();
    error_text_ = found + "; the new file " + cause + ", so it stays as it is with its " + entries +
                  " and is read again at the next open";
    notes_.push_back(error_text_);
    return OpenResult::kFailed;
  }
  // The whole records stay readable in place: new ones go after them, beyond an unfinished one.
  size_ = loaded.cut_at >= 0 ? loaded.cut_at : loaded.size;
  if (!OpenForAppending()) return OpenResult::kFailed;
  if (loaded.cut_at >= 0 && (ftruncate(fd_, size_) != 0 || fdatasync(fd_) != 0)) {
    Fail(found + "; the new file " + cause + ", and the unfinished last record cannot be cut off",
         errno);
    CloseFile();
    return OpenResult::kFailed;
  }
  KeepReserve();
  // The next change tries the rewrite again.
  compact_at_ = changes_in_file_;
  usable_ = true;
  error_text_ = found + "; the new file " + cause + ", so it stays as it is with its " + entries +
                " and takes the new records; it is rewritten, with the file as it was kept aside, "
                "once there is space";
  notes_.push_back(error_text_);
  return result;
}

std::string JournalFile::AsideName(const std::string& infix) const {
  char stamp[32];
  const std::tm now = platform::LocalTime(platform::Now());
  std::strftime(stamp, sizeof stamp, kStampFormat, &now);
  std::string name = path_ + infix + stamp;
  struct stat status;
  for (int n = 2; lstat(name.c_str(), &status) == 0; ++n) {
    name = path_ + infix + stamp + "-" + std::to_string(n);
  }
  return name;
}

void JournalFile::RemoveOldCopies() {
  const std::filesystem::path journal(path_);
  const std::string folder = journal.parent_path().empty() ? "." : journal.parent_path().string();
  const std::time_t limit = std::chrono::system_clock::to_time_t(
      platform::Now() - std::chrono::hours(24) * kKeptAsideDays);
  std::error_code error;
  for (const auto& file : std::filesystem::directory_iterator(folder, error)) {
    std::time_t made = 0;
    if (!KeptAsideTime(journal.filename().string(), file.path().filename().string(), made) ||
        made >= limit) {
      continue;
    }
    const std::string copy = file.path().string();
    const std::string what =
        copy + ", a copy kept aside more than " + std::to_string(kKeptAsideDays) + " days ago, ";
    notes_.push_back(what + (unlink(copy.c_str()) == 0
                                 ? "is removed"
                                 : "cannot be removed: " + platform::SystemErrorText(errno)));
  }
}

bool JournalFile::Apply(std::vector<Change>& changes) {
  uint64_t record = 0;
  {
    platform::MutexLock lock(mutex_);
    // The reason stays in the error text from Open.
    if (!usable_) return false;
    std::vector<Change> written;
    std::set<uint64_t> put;
    Undo undo;
    for (Change& change : changes) {
      if (change.kind == Change::Kind::kPut) {
        if (change.key == 0) change.key = ++last_key_;
        put.insert(change.key);
      } else if (entries_.count(change.key) == 0 && put.count(change.key) == 0) {
        continue;  // erasing what is not there changes nothing
      }
      if (std::none_of(undo.begin(), undo.end(),
                       [&](const auto& before) { return before.first == change.key; })) {
        auto entry = entries_.find(change.key);
        undo.emplace_back(change.key, entry == entries_.end()
                                          ? std::nullopt
                                          : std::optional<std::string>(entry->second));
      }
      written.push_back(change);
    }
    if (written.empty()) return true;
    std::string aside;
    if (rewrite_ || fd_ < 0) {
      Entries after = entries_;
      ApplyTo(after, written);
      if (!Rewrite(after, aside)) return false;
      entries_ = std::move(after);
      NoteRewrite(aside);
      return true;
    }
    const std::string frame = Frame(written);
    const off_t end = size_ + static_cast<off_t>(frame.size());
    const bool beyond_reserve = disk_full_for_testing && end > reserved_end_;
    if (beyond_reserve || !WriteAll(fd_, frame)) {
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
    changes_in_file_ += written.size();
    ApplyTo(entries_, written);
    record = ++written_;
    unflushed_.emplace(record, std::make_pair(size_, std::move(undo)));
    KeepReserve();
    // A damaged file left in place is rewritten as soon as there is space; any other once it
    // holds mostly changes that no longer matter.
    if (changes_in_file_ >= compact_at_ &&
        (!keep_aside_as_.empty() || changes_in_file_ > 4 * entries_.size())) {
      // The record is written; a rewrite that fails (a full disk) is tried again later, and the
      // records after go into the reserve meanwhile.
      if (Rewrite(entries_, aside)) {
        NoteRewrite(aside);
      } else {
        compact_at_ = changes_in_file_ + kRewriteAfterChanges;
      }
    }
  }
  return WaitUntilOnDisk(record);
}

void JournalFile::NoteRewrite(const std::string& aside) {
  if (aside.empty()) return;
  notes_.push_back(path_ + " is rewritten with its " + std::to_string(entries_.size()) +
                   " entries; the damaged file as it was is kept as " + aside);
}

bool JournalFile::WaitUntilOnDisk(uint64_t record) {
  mutex_.Lock();
  bool failed = false;
  for (;;) {
    // A record whose flush failed was undone: a rewrite since then did not put it on the disk.
    failed = failed_.erase(record) != 0;
    if (failed || flushed_ >= record) break;
    if (flushing_) {
      flush_ended_.Wait(mutex_);
      continue;
    }
    // This thread flushes every record written up to now, for the threads that wait as well.
    flushing_ = true;
    const uint64_t through = written_;
    const int fd = dup(fd_);
    mutex_.Unlock();
    const int error = fd < 0 || fdatasync(fd) != 0 ? errno : 0;
    if (fd >= 0) close(fd);
    mutex_.Lock();
    flushing_ = false;
    EndFlush(through, error);
    flush_ended_.NotifyAll();
  }
  mutex_.Unlock();
  return !failed;
}

void JournalFile::EndFlush(uint64_t through, int error) {
  const auto done = unflushed_.upper_bound(through);
  if (done == unflushed_.begin()) return;  // a rewrite has put them on the disk meanwhile
  if (error == 0) {
    flushed_ = std::max(flushed_, through);
    if (auto hook = FlushHook().Get()) hook(path_, std::prev(done)->second.first);
    unflushed_.erase(unflushed_.begin(), done);
    return;
  }
  // Whether the records reached the disk is not known: they are undone, their writers learn
  // that they failed, and the next change rewrites the file.
  for (auto record = done; record != unflushed_.begin();) {
    --record;
    for (const auto& [key, before] : record->second.second) {
      if (before) {
        entries_[key] = *before;
      } else {
        entries_.erase(key);
      }
    }
    failed_.insert(record->first);
  }
  unflushed_.erase(unflushed_.begin(), done);
  rewrite_ = true;
  Fail("cannot be flushed", error);
}

JournalFile::Entries JournalFile::GetEntries() const {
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

std::vector<std::string> JournalFile::TakeNotes() {
  platform::MutexLock lock(mutex_);
  return std::exchange(notes_, {});
}

bool JournalFile::Rewrite(const Entries& entries, std::string& aside) {
  aside.clear();
  std::string content(kHeader);
  for (const auto& [key, text] : entries) {
    content += Frame({Change{Change::Kind::kPut, key, text}});
  }
  if (disk_full_for_testing) return Fail("cannot be written", ENOSPC);
  const std::string keep_as = keep_aside_as_.empty() ? "" : AsideName(keep_aside_as_);
  AtomicFileWriter writer(path_, kJournalMode);
  if (!writer.Create() ||
      !(keep_as.empty() ? writer.Commit(content) : writer.Commit(content, keep_as))) {
    return Fail("cannot be written", writer.error());
  }
  aside = keep_as;
  keep_aside_as_.clear();
  CloseFile();
  size_ = static_cast<off_t>(content.size());
  reserved_end_ = size_;
  changes_in_file_ = entries.size();
  compact_at_ = std::max(changes_in_file_, kRewriteAfterChanges);
  // Every record written so far is in the new file, which is on the disk.
  flushed_ = written_;
  unflushed_.clear();
  if (auto hook = FlushHook().Get()) hook(path_, size_);
  // Without a descriptor the next change rewrites the file once more.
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

/*
 * Keeps a journal file of the transactions that may still have to be reversed. RecordInFlight
 * writes an entry for each reversible transaction of a batch, Settle erases entries, StoreReversal
 * puts a reversal in place of an in-flight entry, and TakeOver hands back what an earlier run
 * left. These all go through OpenLocked, which opens the journal and loads the key that seals the
 * card data. Encode and Decode turn a record into the text of an entry and back. mutex_ guards the
 * open state, the sealer and the failure texts, while changes are applied to the journal after it
 * is released.
 */
#include "engine/reversal_store.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <map>
#include <string_view>

#include "engine/host_fields.h"
#include "platform/clock.h"
#include "shared/logger.h"
#include "shared/settings.h"

namespace qvx {
namespace {

// Both words are written to the file, and Decode refuses an entry with any other, so changing one
// makes existing entries unreadable.
constexpr std::string_view kEntryInFlight = "InFlight";
constexpr std::string_view kEntryReversal = "Reversal";

// The texts of a record that its reversal needs: the host message (amount, trace number,
// operator) and the log lines. Nothing else of the request is kept.
struct TextField {
  const char* name;
  // One accessor serves both directions: Decode assigns through it and Encode reads through it.
  // That is why it takes a Transaction that is not const, and why Encode works on a copy.
  std::string& (*of)(Transaction&);
};

// The names are part of the file format. Decode refuses an entry that lacks one of them, so a row
// added here also shuts out entries written before it.
constexpr TextField kTextFields[] = {
    {"TranCode", [](Transaction& t) -> std::string& { return t.TranCode; }},
    {"Stan", [](Transaction& t) -> std::string& { return t.Stan; }},
    {"Requester", [](Transaction& t) -> std::string& { return t.Requester; }},
    {"UserTraceData", [](Transaction& t) -> std::string& { return t.UserTraceData; }},
    {"Authorize", [](Transaction& t) -> std::string& { return t.AmountData.Authorize; }},
    {"Purchase", [](Transaction& t) -> std::string& { return t.AmountData.Purchase; }},
    {"OperatorID", [](Transaction& t) -> std::string& { return t.OperatorData.OperatorID; }},
};

// The card data, sealed under the store key: the card field that the reversal message sends, and
// the account number of the log lines. An entry of an older form holds them in the clear, under
// the second name (the card field then as the whole track).
struct SealedField {
  const char* name;
  const char* older_name;
  std::string& (*of)(Transaction&);
};

// IsOlderForm looks for the first row's current name only, so that name must differ from every
// name an older entry can hold.
constexpr SealedField kSealedFields[] = {
    {"Card", "Track2", [](Transaction& t) -> std::string& { return t.CardData.Track2; }},
    {"Account", "AcctNo", [](Transaction& t) -> std::string& { return t.CardData.AcctNo; }},
};

using Fields = std::map<std::string, std::string, std::less<>>;

// Each field as "<name> <length> <value>" and a line end, so a value may hold any byte.
void AddField(std::string& text, std::string_view name, std::string_view value) {
  // Name "Stan" with value "000123" gives "Stan 6 000123" and a line end; an empty value gives
  // length 0 with nothing after the second blank.
  text.append(name).append(" ").append(std::to_string(value.size())).append(" ");
  text.append(value).append("\n");
}

// The fields of an entry by name; false when it is not made of fields.
bool SplitFields(std::string_view text, Fields& fields) {
  // An empty text passes with no fields; Decode then refuses it because "Entry" is missing.
  while (!text.empty()) {
    // The first blank ends the name, so a field name must not contain one.
    const size_t name_end = text.find(' ');
    if (name_end == std::string_view::npos) return false;
    const std::string_view name = text.substr(0, name_end);
    text.remove_prefix(name_end + 1);
    size_t length = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    // The length must be a number that fits size_t and be followed by a blank. The test for the
    // end of the text comes first, so that *end is read only inside it.
    if (error != std::errc() || end == text.data() + text.size() || *end != ' ') return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
    // The text must hold the value and one byte more, the line end. With length 6 at least 7 bytes
    // have to be left, which also keeps text[length] in range.
    if (text.size() <= length || text[length] != '\n') return false;
    // emplace keeps the first value when a name occurs twice.
    fields.emplace(std::string(name), std::string(text.substr(0, length)));
    text.remove_prefix(length + 1);
  }
  return true;
}

// Accepts a text only when all of it is one decimal number: "12" passes, while "", "12x", "+12"
// and a number too large for long long fail.
bool ParseNumber(const std::string& text, long long& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// An entry whose card data is in the clear.
bool IsOlderForm(const Fields& fields) { return fields.count(kSealedFields[0].name) == 0; }

// Whether an entry's card data is read sealed, or in the clear as an earlier version kept it.
enum class CardData { kSealed, kInTheClear };

// The record of an entry; false, with what is wrong in `problem`, when it cannot be read.
bool Decode(const std::string& text, const TextSealer& sealer, CardData card_data, bool& in_flight,
            Transaction& record, std::string& problem) {
  // The order of steps matters: the kind of entry, the numbers, the plain texts, then the card
  // data. A failure part way leaves the record partly filled, so callers must not use it after
  // false.
  Fields fields;
  if (!SplitFields(text, fields)) {
    problem = "it is not made of fields";
    return false;
  }
  auto entry = fields.find("Entry");
  if (entry == fields.end() ||
      (entry->second != kEntryInFlight && entry->second != kEntryReversal)) {
    problem = "it is neither a reversal nor a transaction in flight";
    return false;
  }
  in_flight = entry->second == kEntryInFlight;
  long long numbers[5];
  const char* kNumberNames[] = {"Type", "OriginalType", "ReversalAttempts", "SentTime", "Swiped"};
  for (size_t i = 0; i < std::size(numbers); ++i) {
    auto field = fields.find(kNumberNames[i]);
    // The first three numbers go into 32-bit fields and are checked against that range; SentTime
    // needs the wider type, and Swiped is only compared with 0.
    if (field == fields.end() || !ParseNumber(field->second, numbers[i]) ||
        (i < 3 && (numbers[i] < INT32_MIN || numbers[i] > INT32_MAX))) {
      problem = std::string("its ") + kNumberNames[i] + " is missing or not a number";
      return false;
    }
  }
  record.Type = static_cast<TransactionType>(numbers[0]);
  record.OriginalType = static_cast<TransactionType>(numbers[1]);
  record.ReversalAttempts = static_cast<int32_t>(numbers[2]);
  record.SentTime = static_cast<std::time_t>(numbers[3]);
  // Must be set before the card field is trimmed at the end, since it decides whether the text is
  // cut after the expiry.
  record.AmountData.Swiped = numbers[4] != 0;
  auto account = fields.find("DebitAccount");
  // A missing field, or a value that is not exactly one character, reads as 0 and does not fail
  // the entry. Encode writes 0 as an empty value, so it comes back the same.
  record.AmountData.DebitAccount =
      account != fields.end() && account->second.size() == 1 ? account->second[0] : 0;
  for (const TextField& field : kTextFields) {
    auto value = fields.find(field.name);
    if (value == fields.end()) {
      problem = std::string("its ") + field.name + " is missing";
      return false;
    }
    field.of(record) = value->second;
  }
  // The caller chooses the form, not the entry: TakeOver asks for sealed data, so an entry still
  // in the clear fails there for want of "Card".
  const bool older = card_data == CardData::kInTheClear;
  for (const SealedField& field : kSealedFields) {
    auto value = fields.find(older ? field.older_name : field.name);
    if (value == fields.end()) {
      problem = std::string("its ") + field.name + " is missing";
      return false;
    }
    if (older) {
      field.of(record) = value->second;
    } else if (!sealer.Unseal(value->second, field.of(record))) {
      problem = std::string("its ") + field.name + " does not open under the store key";
      return false;
    }
  }
  // An older entry holds the whole track; only the card field is kept.
  record.CardData.Track2 = CardFieldText(record.CardData.Track2, record.AmountData.Swiped);
  return true;
}

// What tells the transaction that an entry stands for from any other: a stored reversal and the
// in-flight entry of the same transaction give the same text.
std::string Identity(const Transaction& record) {
  // A stored reversal carries kReversal as its type, so its original type is used to match the
  // in-flight entry.
  const TransactionType original =
      record.Type == TransactionType::kReversal ? record.OriginalType : record.Type;
  std::string identity;
  AddField(identity, "Type", std::to_string(static_cast<int32_t>(original)));
  AddField(identity, "SentTime", std::to_string(static_cast<long long>(record.SentTime)));
  for (const std::string* text : {&record.Stan, &record.Requester, &record.AmountData.Authorize,
                                  &record.CardData.Track2, &record.CardData.AcctNo}) {
    // The names are empty because the order identifies the values, and the length in front keeps
    // neighbours apart: "12" then "3" differs from "1" then "23". The card field compares equal
    // across both entries because Encode and Decode trim it the same way.
    AddField(identity, "", *text);
  }
  return identity;
}

// Of two entries of one transaction, the one that is kept: a stored reversal before the
// in-flight entry, the reversal of more attempts before one of fewer.
bool Outranks(const Transaction& record, const Transaction& other) {
  const bool reversal = record.Type == TransactionType::kReversal;
  const bool other_reversal = other.Type == TransactionType::kReversal;
  if (reversal != other_reversal) return reversal;
  // Equal attempts give false, so the entry already kept stays.
  return record.ReversalAttempts > other.ReversalAttempts;
}

std::time_t NowSeconds() { return std::chrono::system_clock::to_time_t(platform::Now()); }

// `name` in the working directory, so the store stays with the folder it was opened in.
std::string InWorkingDirectory(const std::string& name) {
  char folder[4096];
  // A failure, such as a path longer than the buffer, falls back to the bare name, which is
  // relative to the working directory anyway.
  if (getcwd(folder, sizeof folder) == nullptr) return name;
  return std::string(folder) + "/" + name;
}

}  // namespace

// Only the name is kept; the file is opened by Open or by the first operation that needs it.
ReversalStore::ReversalStore(std::string file_name) : file_name_(std::move(file_name)) {}

bool ReversalStore::Open() {
  platform::MutexLock lock(mutex_);
  return OpenLocked();
}

// Call with mutex_ held. The path is worked out on each call, so a change of working directory
// makes the next operation open the store of the new folder.
bool ReversalStore::OpenLocked() {
  const std::string path = InWorkingDirectory(file_name_);
  if (open_ && path == opened_path_) return true;
  if (path != opened_path_) {
    opened_path_ = path;
    // Only a different path allows another take-over. Opening the same path again after a failure
    // keeps the flag, so its entries are not handed out twice.
    taken_over_ = false;
  }
  // Stays false until both the journal and the key are ready, so each early return below leaves
  // the store closed and the next operation tries again.
  open_ = false;
  // A file of an earlier version is sealed as it is read into the current form.
  bool key_refused = false;
  const JournalFile::OpenResult result = journal_.Open(
      path, [&](JournalFile::Entries& entries, std::string& problem) REQUIRES(mutex_) {
        // The key comes first because SealEarlierEntries seals with it.
        key_refused = !LoadKey(entries);
        if (key_refused) problem = "the store key cannot be loaded";
        return !key_refused && SealEarlierEntries(entries, problem);
      });
  LogJournalNotes();
  if (result == JournalFile::OpenResult::kFailed) {
    // A key that is missing or refused has said so already.
    if (!key_refused) {
      // failure_ is the text that RecordInFlight and StoreReversal pick up; the log gets the
      // journal's fuller error text.
      failure_ = "Reversal store " + file_name_ + " " + journal_.GetErrorReason();
      LogProblem("Reversal store " + journal_.GetErrorText());
    }
    return false;
  }
  // Needed here too, as the callback serves only a file of an earlier version. The count of sealed
  // entries now covers those just converted.
  if (!LoadKey(journal_.GetEntries())) return false;
  open_ = true;
  // Forgetting the last problem lets the same one be logged again if it returns after a good open.
  logged_problem_.clear();
  return true;
}

bool ReversalStore::LoadKey(const JournalFile::Entries& entries) {
  const std::string key_path = CurrentSettings().key_store + "/" + kReversalStoreKeyFileName;
  size_t sealed = 0;
  // Counts the entries that depend on the existing key. Unreadable entries and those in the clear
  // do not count, so a file with three older entries gives 0 and a new key may be made.
  for (const auto& [key, text] : entries) {
    Fields fields;
    if (SplitFields(text, fields) && !IsOlderForm(fields)) ++sealed;
  }
  std::string problem;
  switch (sealer_.Load(key_path, sealed == 0, problem)) {
    case TextSealer::LoadResult::kLoaded:
      return true;
    case TextSealer::LoadResult::kCreated:
      GetLogger().Log("Reversal store key %s is made", key_path.c_str());
      return true;
    case TextSealer::LoadResult::kMissing:
      failure_ = "Reversal store " + file_name_ + " cannot be opened: its key " +
                 kReversalStoreKeyFileName + " is missing";
      // A new key would leave the sealed entries unreadable for good.
      LogProblem("Reversal store " + opened_path_ + " holds " + std::to_string(sealed) +
                 " sealed entries, but its key " + key_path +
                 " is missing: they stay in the file, and no transaction that needs a record in "
                 "the store is sent until the key is put back, or the store is moved aside and "
                 "its reversals are settled by hand");
      return false;
    case TextSealer::LoadResult::kFailed:
      break;
  }
  failure_ = "Reversal store " + file_name_ + " cannot be opened: its key " +
             kReversalStoreKeyFileName + problem;
  // LogProblem also stores this text for GetLastErrorText, so a refused key shows there until an
  // open succeeds.
  LogProblem("Reversal store key " + key_path + problem);
  return false;
}

bool ReversalStore::SealEarlierEntries(JournalFile::Entries& entries, std::string& problem) {
  size_t sealed = 0;
  for (auto& [key, text] : entries) {
    Fields fields;
    Transaction record;
    bool in_flight = false;
    std::string unreadable;
    // An entry that cannot be read stays as it is, for a person to look at.
    if (!SplitFields(text, fields) || !IsOlderForm(fields) ||
        !Decode(text, sealer_, CardData::kInTheClear, in_flight, record, unreadable)) {
      continue;
    }
    // Encode writes straight into the entry, so a failed seal leaves it incomplete. Returning
    // false makes the callback refuse the conversion, and the store does not open.
    if (!Encode(record, in_flight, text)) {
      problem = "its card data cannot be sealed";
      return false;
    }
    ++sealed;
  }
  if (sealed > 0) {
    GetLogger().Log(
        "Reversal store %s: %zu entries of an earlier version are sealed, and the file is "
        "rewritten without their card data in the clear",
        opened_path_.c_str(), sealed);
  }
  return true;
}

bool ReversalStore::Encode(const Transaction& record, bool in_flight, std::string& text) const {
  Transaction copy = record;
  // Trims the copy and leaves the caller's record whole. A swiped track is cut four characters
  // after its first "=", so the rest of the track never reaches the file.
  copy.CardData.Track2 = CardFieldText(record.CardData.Track2, record.AmountData.Swiped);
  text.clear();
  AddField(text, "Entry", in_flight ? kEntryInFlight : kEntryReversal);
  AddField(text, "Type", std::to_string(static_cast<int32_t>(copy.Type)));
  AddField(text, "OriginalType", std::to_string(static_cast<int32_t>(copy.OriginalType)));
  AddField(text, "ReversalAttempts", std::to_string(copy.ReversalAttempts));
  AddField(text, "SentTime", std::to_string(static_cast<long long>(copy.SentTime)));
  AddField(text, "Swiped", copy.AmountData.Swiped ? "1" : "0");
  // The view covers the single character, or nothing when it is 0: 'C' is written as "DebitAccount
  // 1 C", 0 as an empty value.
  AddField(
      text, "DebitAccount",
      std::string_view(&copy.AmountData.DebitAccount, copy.AmountData.DebitAccount != 0 ? 1 : 0));
  for (const TextField& field : kTextFields) AddField(text, field.name, field.of(copy));
  for (const SealedField& field : kSealedFields) {
    std::string sealed;
    // On false the text holds only part of an entry and must not be stored.
    if (!sealer_.Seal(field.of(copy), sealed)) return false;
    AddField(text, field.name, sealed);
  }
  return true;
}

void ReversalStore::LogProblem(const std::string& text) {
  // Each operation tries the open again, so a lasting problem would otherwise add a line for every
  // transaction. Call with mutex_ held, as logged_problem_ is shared.
  if (text == logged_problem_) return;
  logged_problem_ = text;
  GetLogger().Log("%s", text.c_str());
}

// Called with mutex_ held from OpenLocked and without it elsewhere, so it must neither take the
// mutex nor touch what it guards.
void ReversalStore::LogJournalNotes() {
  for (const std::string& note : journal_.TakeNotes()) {
    GetLogger().Log("Reversal store %s", note.c_str());
  }
}

bool ReversalStore::RecordInFlight(TransactionList& batch, std::string& failure) {
  std::vector<Transaction*> recorded;
  for (Transaction& record : batch) {
    if (IsReversibleType(record.Type)) recorded.push_back(&record);
  }
  // A batch without reversible types needs no entry and passes even when the store cannot be
  // opened.
  if (recorded.empty()) return true;
  std::vector<JournalFile::Change> changes;
  bool written = false;
  {
    platform::MutexLock lock(mutex_);
    written = OpenLocked();
    const std::time_t now = NowSeconds();
    for (Transaction* record : recorded) {
      if (!written) break;
      // Set before Encode so that the entry holds the same time as the record; one time serves the
      // whole batch. The reversal must keep it, since Identity compares it.
      record->SentTime = now;
      std::string text;
      written = Encode(*record, true, text);
      if (!written) failure_ = "Reversal store " + file_name_ + " cannot seal its entries";
      changes.push_back({JournalFile::Change::Kind::kPut, 0, std::move(text)});
    }
    // Copied under the lock because another thread's failed open may rewrite failure_.
    failure = failure_;
  }
  // All entries go in one call, so a batch is either reported as recorded or refused as a whole.
  if (written && !journal_.Apply(changes)) {
    failure = "Reversal store " + file_name_ + " " + journal_.GetErrorReason();
    written = false;
  }
  LogJournalNotes();
  if (!written) {
    GetLogger().Log("%s -- %zu transactions that would need a reversal record are not sent",
                    failure.c_str(), recorded.size());
    return false;
  }
  // Apply has filled in the key of each change. No record was skipped when this point is reached,
  // so changes[i] belongs to recorded[i].
  for (size_t i = 0; i < recorded.size(); ++i) recorded[i]->StoreKey = changes[i].key;
  return true;
}

void ReversalStore::Settle(const std::vector<uint64_t>& keys) {
  std::vector<JournalFile::Change> changes;
  for (uint64_t key : keys) {
    // Key 0 marks a record without an entry. When all keys are 0, the file is not even opened.
    if (key != 0) changes.push_back({JournalFile::Change::Kind::kErase, key, ""});
  }
  if (changes.empty()) return;
  {
    platform::MutexLock lock(mutex_);
    // OpenLocked has already reported the problem; the entries stay in the file, and the caller is
    // not told.
    if (!OpenLocked()) return;
  }
  if (!journal_.Apply(changes)) {
    GetLogger().Log("Reversal store %s", journal_.GetErrorText().c_str());
  }
  LogJournalNotes();
}

bool ReversalStore::StoreReversal(Transaction& reversal, uint64_t replaced) {
  std::vector<JournalFile::Change> changes(1);
  bool encoded = false;
  std::string failure;
  {
    platform::MutexLock lock(mutex_);
    // A time set when the transaction was recorded is kept, so that the reversal and its in-flight
    // entry have the same identity; only a record without one gets the present time.
    if (reversal.SentTime == 0) reversal.SentTime = NowSeconds();
    encoded = OpenLocked() && Encode(reversal, false, changes[0].text);
    failure = failure_;
  }
  // The erase travels in the same Apply as the new entry, with the put first, so the transaction
  // is not left without an entry between two calls. The put must stay at index 0, where its key is
  // read.
  if (replaced != 0) changes.push_back({JournalFile::Change::Kind::kErase, replaced, ""});
  const bool written = encoded && journal_.Apply(changes);
  LogJournalNotes();
  if (written) {
    reversal.StoreKey = changes[0].key;
    return true;
  }
  GetLogger().Log("Reversal store %s -- the reversal is kept in memory only",
                  (encoded ? journal_.GetErrorText() : failure).c_str());
  // The in-flight entry was not replaced, so the reversal takes over its key. A later Settle with
  // this StoreKey can then still erase it.
  reversal.StoreKey = replaced;
  return false;
}

bool ReversalStore::TakeOver(TransactionList& reversals, TransactionList& in_flight) {
  reversals.clear();
  in_flight.clear();
  std::map<std::string, Transaction> kept;
  std::vector<uint64_t> repeated;
  {
    platform::MutexLock lock(mutex_);
    if (!OpenLocked()) return false;
    // A second call for the same path succeeds with both lists empty, so no reversal is queued
    // twice.
    if (taken_over_) return true;
    taken_over_ = true;
    // Entries written since the open belong to records of this run.
    const uint64_t last_key = journal_.LastKeyAtOpen();
    for (const auto& [key, text] : journal_.GetEntries()) {
      // Stopping at the first newer key relies on the entries coming in rising key order.
      if (key > last_key) break;
      Transaction record;
      bool recorded_in_flight = false;
      std::string problem;
      if (!Decode(text, sealer_, CardData::kSealed, recorded_in_flight, record, problem)) {
        GetLogger().Log("Reversal store entry %llu cannot be read (%s); it stays in the file",
                        static_cast<unsigned long long>(key), problem.c_str());
        continue;
      }
      record.StoreKey = key;
      // The identity is the map key, so emplace fails exactly when another entry of the same
      // transaction is already kept.
      auto [place, added] = kept.emplace(Identity(record), record);
      if (added) continue;
      Transaction& other = place->second;
      const bool replaces = Outranks(record, other);
      // A reference, not a copy: if entry 4 is in flight and entry 7 is its reversal, 7 replaces 4
      // and this refers to the kept slot, still holding 4.
      const Transaction& dropped = replaces ? other : record;
      GetLogger().Log(
          "Reversal store entry %llu is of the same transaction as entry %llu (Stan:%s "
          "PurchAmt:%s); it is settled, so that the transaction is reversed once",
          static_cast<unsigned long long>(dropped.StoreKey),
          static_cast<unsigned long long>(replaces ? key : other.StoreKey), dropped.Stan.c_str(),
          dropped.AmountData.Purchase.c_str());
      repeated.push_back(dropped.StoreKey);
      // Must come after the log line and the push above, because dropped may refer to this very
      // slot and would then give the key of the surviving entry.
      if (replaces) other = record;
    }
  }
  // Runs after the block has released mutex_, since Settle takes it itself.
  Settle(repeated);
  for (auto& [identity, record] : kept) {
    if (record.Type != TransactionType::kReversal) {
      in_flight.push_back(record);
      continue;
    }
    // State and Status are not stored in an entry, so a reversal is made ready for processing
    // here.
    record.State = ProcessingState::kQueued;
    record.Status = RequestStatus::kValid;
    reversals.push_back(record);
  }
  // In the order they were stored.
  auto by_key = [](const Transaction& a, const Transaction& b) { return a.StoreKey < b.StoreKey; };
  // The map orders records by identity text, so the order of storing has to be restored from the
  // keys.
  std::sort(reversals.begin(), reversals.end(), by_key);
  std::sort(in_flight.begin(), in_flight.end(), by_key);
  return true;
}

std::string ReversalStore::GetLastErrorText() const {
  platform::MutexLock lock(mutex_);
  // Holds the last problem of opening the store or its key, and is empty after a successful open;
  // failures to apply changes do not appear here.
  return logged_problem_;
}

ReversalStore& GetReversalStore() {
  // Built on the first call, which the language makes once even with several threads calling; no
  // file is opened by that.
  static ReversalStore store;
  return store;
}

}  // namespace qvx

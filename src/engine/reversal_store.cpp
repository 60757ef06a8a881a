#include "engine/reversal_store.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <map>
#include <string_view>

#include "platform/clock.h"
#include "shared/logger.h"

namespace qvx {
namespace {

constexpr std::string_view kEntryInFlight = "InFlight";
constexpr std::string_view kEntryReversal = "Reversal";

// The texts of a record that its reversal needs: the host message (card, amount, trace number,
// operator) and the log lines. Nothing else of the request is kept.
struct TextField {
  const char* name;
  std::string& (*of)(Transaction&);
};

constexpr TextField kTextFields[] = {
    {"TranCode", [](Transaction& t) -> std::string& { return t.TranCode; }},
    {"Stan", [](Transaction& t) -> std::string& { return t.Stan; }},
    {"Requester", [](Transaction& t) -> std::string& { return t.Requester; }},
    {"UserTraceData", [](Transaction& t) -> std::string& { return t.UserTraceData; }},
    {"AcctNo", [](Transaction& t) -> std::string& { return t.CardData.AcctNo; }},
    {"Track2", [](Transaction& t) -> std::string& { return t.CardData.Track2; }},
    {"Authorize", [](Transaction& t) -> std::string& { return t.AmountData.Authorize; }},
    {"Purchase", [](Transaction& t) -> std::string& { return t.AmountData.Purchase; }},
    {"OperatorID", [](Transaction& t) -> std::string& { return t.OperatorData.OperatorID; }},
};

// Each field as "<name> <length> <value>" and a line end, so a value may hold any byte.
void AddField(std::string& text, std::string_view name, std::string_view value) {
  text.append(name).append(" ").append(std::to_string(value.size())).append(" ");
  text.append(value).append("\n");
}

std::string Encode(Transaction record, std::string_view kind) {
  std::string text;
  AddField(text, "Entry", kind);
  AddField(text, "Type", std::to_string(static_cast<int32_t>(record.Type)));
  AddField(text, "OriginalType", std::to_string(static_cast<int32_t>(record.OriginalType)));
  AddField(text, "ReversalAttempts", std::to_string(record.ReversalAttempts));
  AddField(text, "SentTime", std::to_string(static_cast<long long>(record.SentTime)));
  AddField(text, "Swiped", record.AmountData.Swiped ? "1" : "0");
  AddField(text, "DebitAccount",
           std::string_view(&record.AmountData.DebitAccount,
                            record.AmountData.DebitAccount != 0 ? 1 : 0));
  for (const TextField& field : kTextFields) AddField(text, field.name, field.of(record));
  return text;
}

// The fields of an entry by name; false when it is not made of fields.
bool SplitFields(std::string_view text, std::map<std::string, std::string, std::less<>>& fields) {
  while (!text.empty()) {
    const size_t name_end = text.find(' ');
    if (name_end == std::string_view::npos) return false;
    const std::string_view name = text.substr(0, name_end);
    text.remove_prefix(name_end + 1);
    size_t length = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc() || end == text.data() + text.size() || *end != ' ') return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
    if (text.size() <= length || text[length] != '\n') return false;
    fields.emplace(std::string(name), std::string(text.substr(0, length)));
    text.remove_prefix(length + 1);
  }
  return true;
}

bool ParseNumber(const std::string& text, long long& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The record of an entry; false, with what is missing in `problem`, when it cannot be read.
bool Decode(const std::string& text, std::string_view& kind, Transaction& record,
            std::string& problem) {
  std::map<std::string, std::string, std::less<>> fields;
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
  kind = entry->second == kEntryInFlight ? kEntryInFlight : kEntryReversal;
  long long numbers[5];
  const char* kNumberNames[] = {"Type", "OriginalType", "ReversalAttempts", "SentTime", "Swiped"};
  for (size_t i = 0; i < std::size(numbers); ++i) {
    auto field = fields.find(kNumberNames[i]);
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
  record.AmountData.Swiped = numbers[4] != 0;
  auto account = fields.find("DebitAccount");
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
  return true;
}

std::time_t NowSeconds() { return std::chrono::system_clock::to_time_t(platform::Now()); }

// `name` in the working directory, so the store stays with the folder it was opened in.
std::string InWorkingDirectory(const std::string& name) {
  char folder[4096];
  if (getcwd(folder, sizeof folder) == nullptr) return name;
  return std::string(folder) + "/" + name;
}

}  // namespace

ReversalStore::ReversalStore(std::string file_name) : file_name_(std::move(file_name)) {}

void ReversalStore::Open() {
  if (journal_.Open(InWorkingDirectory(file_name_)) != JournalFile::OpenResult::kOk) {
    GetLogger().Log("Reversal store %s", journal_.GetErrorText().c_str());
  }
}

bool ReversalStore::RecordInFlight(TransactionList& batch) {
  Open();
  std::vector<JournalFile::Change> changes;
  std::vector<Transaction*> recorded;
  const std::time_t now = NowSeconds();
  for (Transaction& record : batch) {
    if (!IsReversibleType(record.Type)) continue;
    record.SentTime = now;
    changes.push_back({JournalFile::Change::Kind::kPut, 0, Encode(record, kEntryInFlight)});
    recorded.push_back(&record);
  }
  if (changes.empty()) return true;
  if (!journal_.Apply(changes, true)) {
    GetLogger().Log("Reversal store %s -- the transactions are sent without their record",
                    journal_.GetErrorText().c_str());
    return false;
  }
  for (size_t i = 0; i < recorded.size(); ++i) recorded[i]->StoreKey = changes[i].key;
  return true;
}

void ReversalStore::Settle(const std::vector<uint64_t>& keys) {
  std::vector<JournalFile::Change> changes;
  for (uint64_t key : keys) {
    if (key != 0) changes.push_back({JournalFile::Change::Kind::kErase, key, ""});
  }
  if (changes.empty()) return;
  Open();
  if (!journal_.Apply(changes, false)) {
    GetLogger().Log("Reversal store %s", journal_.GetErrorText().c_str());
  }
}

bool ReversalStore::StoreReversal(Transaction& reversal, uint64_t replaced) {
  Open();
  if (reversal.SentTime == 0) reversal.SentTime = NowSeconds();
  std::vector<JournalFile::Change> changes{
      {JournalFile::Change::Kind::kPut, 0, Encode(reversal, kEntryReversal)}};
  if (replaced != 0) changes.push_back({JournalFile::Change::Kind::kErase, replaced, ""});
  if (!journal_.Apply(changes, true)) {
    GetLogger().Log("Reversal store %s -- the reversal is kept in memory only",
                    journal_.GetErrorText().c_str());
    reversal.StoreKey = replaced;
    return false;
  }
  reversal.StoreKey = changes[0].key;
  return true;
}

void ReversalStore::Flush() {
  if (!journal_.Flush()) GetLogger().Log("Reversal store %s", journal_.GetErrorText().c_str());
}

void ReversalStore::Entries(TransactionList& reversals, TransactionList& in_flight) {
  Open();
  reversals.clear();
  in_flight.clear();
  for (const auto& [key, text] : journal_.Entries()) {
    Transaction record;
    std::string_view kind;
    std::string problem;
    if (!Decode(text, kind, record, problem)) {
      GetLogger().Log("Reversal store entry %llu cannot be read (%s); it stays in the file",
                      static_cast<unsigned long long>(key), problem.c_str());
      continue;
    }
    record.StoreKey = key;
    if (kind == kEntryInFlight) {
      in_flight.push_back(record);
      continue;
    }
    record.State = ProcessingState::kQueued;
    record.Status = RequestStatus::kValid;
    reversals.push_back(record);
  }
}

ReversalStore& GetReversalStore() {
  static ReversalStore store;
  return store;
}

}  // namespace qvx

#include "engine/reversal_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "engine/log_text.h"
#include "engine/responses.h"
#include "engine/return_codes.h"
#include "engine/reversal_store.h"
#include "platform/clock.h"
#include "platform/thread_start.h"
#include "platform/tick.h"
#include "shared/constants.h"
#include "shared/logger.h"
#include "shared/message_box.h"
#include "shared/settings.h"

namespace qvx {
namespace {

constexpr const char* kReversalTypeName = "Reversal";
// Doubling stops here: the limit is reached long before.
constexpr int kMaxPauseDoublings = 20;

std::atomic<uint32_t> pass_interval_ms{kReversalPassMs};
std::atomic<uint32_t> pause_base_ms{kReversalPauseBaseMs};

// The first four characters of the account number and "...": enough to tell cards apart in
// the log, never the whole number.
std::string AccountForLog(const Transaction& transaction) {
  return transaction.CardData.AcctNo.substr(0, 4) + "...";
}

std::string LocalDateText(std::time_t time) {
  const std::tm local = platform::LocalTime(std::chrono::system_clock::from_time_t(time));
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%m/%d/%Y %H:%M:%S", &local));
}

// The reversal record of `transaction`, logged and stored in place of the transaction's own
// store entry.
Transaction StoredReversal(Transaction transaction, const std::string& reason) {
  const uint64_t replaced = transaction.StoreKey;
  transaction.HostResult = HostResultFields{};
  if (transaction.Type != TransactionType::kReversal) transaction.OriginalType = transaction.Type;
  transaction.TranCode = kReversalTypeName;
  transaction.Type = TransactionType::kReversal;
  transaction.State = ProcessingState::kQueued;
  transaction.Status = RequestStatus::kValid;
  ++transaction.ReversalAttempts;
  GetLogger().Log(
      "Adding Reversal (Attempt# %d) for this Transaction Acct:%s PurchAmt:%s -- because %s",
      transaction.ReversalAttempts, AccountForLog(transaction).c_str(),
      transaction.AmountData.Purchase.c_str(), reason.c_str());
  GetReversalStore().StoreReversal(transaction, replaced);
  return transaction;
}

}  // namespace

uint32_t ReversalPauseMs(int failed_tries) {
  const uint64_t base = pause_base_ms;
  const uint64_t limit = base * (kReversalPauseLimitMs / kReversalPauseBaseMs);
  const int doublings = std::clamp(failed_tries - 1, 0, kMaxPauseDoublings);
  return static_cast<uint32_t>(std::min(base << doublings, limit));
}

TransactionQueue& GetReversalIntake() {
  static TransactionQueue intake;
  return intake;
}

void AddReversal(Transaction& transaction, const std::string& reason) {
  Transaction reversal = StoredReversal(transaction, reason);
  transaction.StoreKey = 0;
  GetReversalIntake().Add(reversal);
}

ReverseWorker::ReverseWorker() = default;

ReverseWorker::~ReverseWorker() { Stop(); }

bool ReverseWorker::Start() {
  max_in_flight_ = static_cast<size_t>(CurrentSettings().reversal_max_in_flight);
  AdoptTableReversals();
  // A store that cannot record would refuse every transaction that needs a record in it.
  if (!TakeOverStore()) {
    ShowMessageBox(GetReversalStore().GetLastErrorText());
    return false;
  }
  switch (platform::StartWorkerThread(thread_, {running_event_, start_failed_event_, stop_event_},
                                      [this] { Run(); })) {
    case platform::ThreadStartResult::kStarted:
      return true;
    case platform::ThreadStartResult::kNotCreated:
      ShowMessageBox("The ReverseWorker thread could NOT be started.\r\nThis error is FATAL!");
      return false;
    default:
      Stop();
      return false;
  }
}

bool ReverseWorker::Stop() {
  stop_event_.Set();
  // A resumed thread always ends within one pass once the stop event is set, so it is waited for
  // even before it reported running: it must not outlive this object.
  thread_.WaitForExit(platform::kInfinite);
  running_event_.Reset();
  // The reversals waiting for a place or out their pause are stored; back in the intake, in
  // their order, a start in this process finds them even when their store entry could not be
  // written.
  TakeIntake();
  for (WaitingTry& waiting : waiting_) GetReversalIntake().Add(waiting.reversal);
  for (PendingTry& pending : pending_tries_) GetReversalIntake().Add(pending.next.reversal);
  waiting_.clear();
  pending_tries_.clear();
  return true;
}

void ReverseWorker::SetPassIntervalForTesting(uint32_t ms) {
  pass_interval_ms = ms == 0 ? kReversalPassMs : ms;
}

void ReverseWorker::SetPauseBaseForTesting(uint32_t ms) {
  pause_base_ms = ms == 0 ? kReversalPauseBaseMs : ms;
}

bool ReverseWorker::TakeOverStore() {
  TransactionList stored;
  TransactionList in_flight;
  if (!GetReversalStore().TakeOver(stored, in_flight)) return false;
  for (Transaction& reversal : stored) {
    GetLogger().Log(
        "Resuming Reversal (Attempt# %d) for this Transaction Acct:%s PurchAmt:%s -- from the "
        "reversal store",
        reversal.ReversalAttempts, AccountForLog(reversal).c_str(),
        reversal.AmountData.Purchase.c_str());
    GetReversalIntake().Add(reversal);
  }
  for (Transaction& transaction : in_flight) {
    AddReversal(transaction, kReasonInFlightAtStartUp);
  }
  return true;
}

void ReverseWorker::AdoptTableReversals() {
  std::unordered_map<int32_t, int> known_failures;
  known_failures.swap(failed_tries_);
  tracked_ids_.clear();
  TransactionList table;
  GetTransactionQueue().CopyAll(table);
  for (Transaction& reversal : table) {
    if (reversal.Type != TransactionType::kReversal) continue;
    tracked_ids_.push_back(reversal.QueueId);
    if (auto known = known_failures.find(reversal.QueueId); known != known_failures.end()) {
      failed_tries_.insert(*known);
    }
    // The stop ended the link's hand-offs to the dial line, which nothing finishes now: what the
    // line answered is complete, and what it did not goes to the link once more.
    switch (reversal.State) {
      case ProcessingState::kDialDone:
        reversal.State = ProcessingState::kResponseReady;
        break;
      case ProcessingState::kWaitingForDial:
      case ProcessingState::kDialFailedBeforeSend:
      case ProcessingState::kDialFailedAfterConnect:
        reversal.State = ProcessingState::kQueued;
        reversal.HostResult = HostResultFields{};
        break;
      default:
        continue;
    }
    GetTransactionQueue().Update(reversal.QueueId, reversal);
  }
}

void ReverseWorker::Run() {
  running_event_.Set();
  for (;;) {
    TakeNew();
    CheckResults();
    PurgeDone();
    if (platform::WaitForEvents({&stop_event_, answered_.get()}, NextWaitMs()) == 0) return;
  }
}

uint32_t ReverseWorker::NextWaitMs() const {
  if (!waiting_.empty() && tracked_ids_.size() < max_in_flight_) return 0;
  uint32_t wait = pass_interval_ms;
  for (const PendingTry& pending : pending_tries_) {
    const uint32_t waited = platform::TicksSince(pending.since);
    wait = std::min(wait, waited >= pending.pause_ms ? 0 : pending.pause_ms - waited);
  }
  return wait;
}

void ReverseWorker::TakeNew() {
  // A try whose pause is over joins the line ahead of what the intake brought meanwhile.
  for (auto pending = pending_tries_.begin(); pending != pending_tries_.end();) {
    if (platform::TicksSince(pending->since) < pending->pause_ms) {
      ++pending;
      continue;
    }
    waiting_.push_back(std::move(pending->next));
    pending = pending_tries_.erase(pending);
  }
  TakeIntake();
  while (!waiting_.empty() && tracked_ids_.size() < max_in_flight_) {
    WaitingTry& next = waiting_.front();
    GetTransactionQueue().Add(next.reversal, answered_);
    tracked_ids_.push_back(next.reversal.QueueId);
    if (next.failed_tries > 0) failed_tries_[next.reversal.QueueId] = next.failed_tries;
    waiting_.pop_front();
  }
}

void ReverseWorker::TakeIntake() {
  TransactionList added;
  GetReversalIntake().CopyAll(added);
  for (Transaction& reversal : added) {
    GetReversalIntake().Remove(reversal.QueueId);
    waiting_.push_back(WaitingTry{std::move(reversal)});
  }
}

void ReverseWorker::CheckResults() {
  if (tracked_ids_.empty()) return;
  GetTransactionQueue().CopyForIds(scratch_, tracked_ids_);
  for (Transaction& reversal : scratch_) {
    switch (reversal.State) {
      case ProcessingState::kResponseReady:
        GetLogger().Log(
            "Completed Reversal (on Attempt# %d) for this Transaction Acct:%s PurchAmt:%s ",
            reversal.ReversalAttempts, AccountForLog(reversal).c_str(),
            reversal.AmountData.Purchase.c_str());
        // The host link settled it when it parsed the answer; an entry still there goes now.
        GetReversalStore().Settle({reversal.StoreKey});
        break;
      // No answer from the processor: the link failed, the terminal's abort request cancelled
      // the reversal or the host interface did not start it. Only an attempt whose request left
      // the server counts as one of the ten.
      case ProcessingState::kLinkFailed:
      case ProcessingState::kCancelled:
      case ProcessingState::kNotStarted: {
        const bool counted =
            reversal.State == ProcessingState::kLinkFailed && reversal.HostResult.RequestSent;
        const bool last = counted && reversal.ReversalAttempts >= kMaxReversalAttempts;
        if (!last) ScheduleNextTry(reversal, counted);
        if (reversal.State == ProcessingState::kCancelled) {
          reversal.ResultCode = ReturnCode::kUserAbort;
        }
        GetLogger().Log("%s", AnswerLogText(reversal.BuildErrorResponse()).c_str());
        if (last) GiveUp(reversal);
        break;
      }
      default:
        continue;
    }
    reversal.State = ProcessingState::kFinished;
    GetTransactionQueue().Update(reversal.QueueId, reversal);
  }
}

void ReverseWorker::ScheduleNextTry(const Transaction& failed, bool counted) {
  Transaction next = failed;
  // The next attempt keeps the number of one that did not count.
  if (!counted) --next.ReversalAttempts;
  const int failed_tries = failed_tries_[failed.QueueId] + 1;
  pending_tries_.push_back(
      PendingTry{WaitingTry{StoredReversal(next, kReasonPreviousReversalFailed), failed_tries},
                 platform::TickCount(), ReversalPauseMs(failed_tries)});
}

void ReverseWorker::GiveUp(const Transaction& reversal) {
  GetLogger().Log(
      "Giving up Reversal (after Attempt# %d) for this Transaction Acct:%s PurchAmt:%s "
      "AuthAmt:%s Stan:%s Date:%s -- settle it with Vellmark by hand",
      reversal.ReversalAttempts, MaskAccountNumber(reversal.CardData.AcctNo).c_str(),
      reversal.AmountData.Purchase.c_str(), reversal.AmountData.Authorize.c_str(),
      reversal.Stan.c_str(), LocalDateText(reversal.SentTime).c_str());
  GetReversalStore().Settle({reversal.StoreKey});
}

void ReverseWorker::PurgeDone() {
  if (tracked_ids_.empty()) return;
  GetTransactionQueue().CopyForIds(scratch_, tracked_ids_);
  for (const Transaction& reversal : scratch_) {
    if (reversal.State != ProcessingState::kFinished) continue;
    GetTransactionQueue().Remove(reversal.QueueId);
    auto tracked = std::find(tracked_ids_.begin(), tracked_ids_.end(), reversal.QueueId);
    if (tracked != tracked_ids_.end()) tracked_ids_.erase(tracked);
    failed_tries_.erase(reversal.QueueId);
  }
}

}  // namespace qvx

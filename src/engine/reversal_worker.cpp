#include "engine/reversal_worker.h"

#include <algorithm>
#include <atomic>

#include "engine/return_codes.h"
#include "platform/message_pump.h"
#include "shared/constants.h"
#include "shared/logger.h"
#include "shared/message_box.h"

namespace qvx {
namespace {

constexpr const char* kReversalTypeName = "Reversal";

std::atomic<uint32_t> pass_interval_ms{kReversalPassMs};

// The first four characters of the account number and "...": enough to tell cards apart in
// the log, never the whole number.
std::string AccountForLog(const Transaction& transaction) {
  return transaction.CardData.AcctNo.substr(0, 4) + "...";
}

}  // namespace

TransactionQueue& GetReversalIntake() {
  static TransactionQueue intake;
  return intake;
}

void AddReversal(Transaction transaction, const std::string& reason) {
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
  GetReversalIntake().Add(transaction);
}

ReverseWorker::ReverseWorker() = default;

ReverseWorker::~ReverseWorker() { Stop(); }

bool ReverseWorker::Start() {
  start_failed_event_.Pulse();
  running_event_.Pulse();
  stop_event_.Pulse();
  tracked_ids_.clear();

  thread_ = std::make_unique<platform::WorkerThread>();
  if (!thread_->Create([this] { Run(); })) {
    thread_.reset();
    ShowMessageBox("The ReverseWorker thread could NOT be started.\r\nThis error is FATAL!");
    return false;
  }
  thread_->Resume();

  int signalled =
      platform::WaitWithMessagePump({&start_failed_event_, &running_event_, &stop_event_});
  if (signalled == 1) return true;
  Stop();
  return false;
}

bool ReverseWorker::Stop() {
  stop_event_.Set();
  // A resumed thread always ends within one pass once the stop event is set, so it is waited for
  // even before it reported running: it must not outlive this object.
  if (thread_) thread_->WaitForExit(platform::kInfinite);
  thread_.reset();
  running_event_.Reset();
  return true;
}

void ReverseWorker::SetPassIntervalForTesting(uint32_t ms) {
  pass_interval_ms = ms == 0 ? kReversalPassMs : ms;
}

void ReverseWorker::Run() {
  running_event_.Set();
  for (;;) {
    TakeNew();
    CheckResults();
    PurgeDone();
    if (stop_event_.Wait(pass_interval_ms)) return;
  }
}

void ReverseWorker::TakeNew() {
  TransactionList waiting;
  GetReversalIntake().CopyAll(waiting);
  for (Transaction& reversal : waiting) {
    GetReversalIntake().Remove(reversal.QueueId);
    GetTransactionQueue().Add(reversal);
    tracked_ids_.push_back(reversal.QueueId);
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
        break;
      // No answer from the processor: the link failed, the terminal's abort request cancelled
      // the reversal or the host interface did not start it. Each counts as a failed attempt.
      case ProcessingState::kLinkFailed:
      case ProcessingState::kCancelled:
      case ProcessingState::kNotStarted:
        if (reversal.ReversalAttempts < kMaxReversalAttempts) {
          AddReversal(reversal, kReasonPreviousReversalFailed);
        }
        if (reversal.State == ProcessingState::kCancelled) {
          reversal.ResultCode = ReturnCode::kUserAbort;
        }
        GetLogger().Log("%s", reversal.BuildErrorResponse().c_str());
        break;
      default:
        continue;
    }
    reversal.State = ProcessingState::kFinished;
    GetTransactionQueue().Update(reversal.QueueId, reversal);
  }
}

void ReverseWorker::PurgeDone() {
  if (tracked_ids_.empty()) return;
  GetTransactionQueue().CopyForIds(scratch_, tracked_ids_);
  for (const Transaction& reversal : scratch_) {
    if (reversal.State != ProcessingState::kFinished) continue;
    GetTransactionQueue().Remove(reversal.QueueId);
    auto tracked = std::find(tracked_ids_.begin(), tracked_ids_.end(), reversal.QueueId);
    if (tracked != tracked_ids_.end()) tracked_ids_.erase(tracked);
  }
}

}  // namespace qvx

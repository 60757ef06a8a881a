/*
 * Turns transaction types into the command names used for them, and sorts types and states into
 * the groups that decide whether a failed request is reversed and whether a record's answer is
 * due. The functions are plain switches without shared state, so calls need no lock and no order.
 */
#include "engine/transaction.h"

#include "shared/constants.h"

namespace qvx {

// Debit types share the name of their credit counterpart: 9 gives the same text as 1, so a name
// can't be turned back into its type.
std::string TransactionTypeName(int32_t type) {
  switch (static_cast<TransactionType>(type)) {
    case TransactionType::kSale:
    case TransactionType::kDebitSale:
      return kCmdSale;
    case TransactionType::kReturn:
    case TransactionType::kDebitReturn:
      return kCmdReturn;
    case TransactionType::kVoidSale:
      return kCmdVoidSale;
    case TransactionType::kVoidReturn:
      return kCmdVoidReturn;
    case TransactionType::kVoiceAuth:
      return kCmdVoiceAuth;
    case TransactionType::kPreAuth:
      return kCmdPreAuth;
    case TransactionType::kAuthOnly:
      return kCmdAuthOnly;
    case TransactionType::kPreAuthCapture:
      return kCmdPreAuthCapture;
    case TransactionType::kBatchSummary:
      return kCmdBatchSummary;
    case TransactionType::kBatchClose:
      return kCmdBatchClose;
    case TransactionType::kServerVersion:
      return kCmdServerVersion;
    default:
      return "INVALID";
  }
}

std::string TransactionTypeName(TransactionType type) {
  return TransactionTypeName(static_cast<int32_t>(type));
}

bool IsReversibleType(TransactionType type) {
  switch (type) {
    case TransactionType::kSale:
    case TransactionType::kReturn:
    case TransactionType::kVoiceAuth:
    case TransactionType::kPreAuthCapture:
    case TransactionType::kDebitSale:
    case TransactionType::kDebitReturn:
      return true;
    default:
      return false;
  }
}

// TransactionQueue::Update asks this after each write-back; a state missing here, such as
// kFinished, leaves the waiting thread asleep.
bool IsAnswerDue(ProcessingState state) {
  switch (state) {
    case ProcessingState::kCancelled:
    case ProcessingState::kLinkFailed:
    case ProcessingState::kNotStarted:
    case ProcessingState::kResponseReady:
      return true;
    default:
      return false;
  }
}

// kNone has no case of its own, so TranCode starts as "INVALID".
Transaction::Transaction() : TranCode(TransactionTypeName(TransactionType::kNone)) {}

}  // namespace qvx

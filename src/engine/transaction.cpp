#include "engine/transaction.h"

namespace qvx {

std::string TransactionTypeName(int32_t type) {
  switch (static_cast<TransactionType>(type)) {
    case TransactionType::kSale:
    case TransactionType::kDebitSale:
      return "Sale";
    case TransactionType::kReturn:
    case TransactionType::kDebitReturn:
      return "Return";
    case TransactionType::kVoidSale:
      return "VoidSale";
    case TransactionType::kVoidReturn:
      return "VoidReturn";
    case TransactionType::kVoiceAuth:
      return "VoiceAuth";
    case TransactionType::kPreAuth:
      return "PreAuth";
    case TransactionType::kAuthOnly:
      return "AuthOnly";
    case TransactionType::kPreAuthCapture:
      return "PreAuthCapture";
    case TransactionType::kBatchSummary:
      return "BatchSummary";
    case TransactionType::kBatchClose:
      return "BatchClose";
    case TransactionType::kServerVersion:
      return "ServerVersion";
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

Transaction::Transaction() : TranCode(TransactionTypeName(TransactionType::kNone)) {}

}  // namespace qvx

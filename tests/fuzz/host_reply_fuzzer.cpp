// The processor's reply to a host message: any reply is parsed into the record of any kind of
// request and gives the terminal an answer frame. The first byte picks the request; the rest is
// the reply payload.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/transaction.h"
#include "fuzz/fuzz_support.h"
#include "shared/constants.h"

namespace {

struct Request {
  qvx::TransactionType type;
  qvx::MessageKind kind;
};

constexpr Request kRequests[] = {
    {qvx::TransactionType::kSale, qvx::MessageKind::kCredit},
    {qvx::TransactionType::kReturn, qvx::MessageKind::kCredit},
    {qvx::TransactionType::kVoidSale, qvx::MessageKind::kCredit},
    {qvx::TransactionType::kPreAuth, qvx::MessageKind::kCredit},
    {qvx::TransactionType::kPreAuthCapture, qvx::MessageKind::kCredit},
    {qvx::TransactionType::kDebitSale, qvx::MessageKind::kDebit},
    {qvx::TransactionType::kBatchSummary, qvx::MessageKind::kBatchSummary},
    {qvx::TransactionType::kBatchClose, qvx::MessageKind::kBatchClose},
    {qvx::TransactionType::kSale, qvx::MessageKind::kReversal},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvx;
  if (size == 0) return 0;
  const Request& request = kRequests[data[0] % std::size(kRequests)];
  Transaction record;
  record.Status = RequestStatus::kValid;
  record.Type = request.type;
  record.Kind = request.kind;
  const bool admin =
      request.kind == MessageKind::kBatchSummary || request.kind == MessageKind::kBatchClose;
  record.TStream = admin ? kKeyAdmin : kKeyTransaction;
  record.AmountData.HasAvs = (data[0] & 0x40) != 0;
  record.AmountData.HasCvv = (data[0] & 0x80) != 0;
  record.CardData.AcctNo = "4111111111111111";
  record.HostResult.HostReply = fuzz::Text(data + 1, size - 1);
  record.ParseHostResponse();
  fuzz::Check(!record.GetResponse().empty(), "every reply gives the terminal an answer");
  fuzz::SettleLog();
  return 0;
}

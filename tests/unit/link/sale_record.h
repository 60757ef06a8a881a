// The credit sale that the link's tests send: a valid, queued VISA sale of 10.00 from
// `requester`, without its host message yet. A plain value; any thread.
#pragma once

#include <string>

#include "engine/transaction.h"

namespace qvx::testing {

inline Transaction SaleRecord(const std::string& requester) {
  Transaction sale;
  sale.Type = TransactionType::kSale;
  sale.TranCode = "Sale";
  sale.Kind = MessageKind::kCredit;
  sale.Status = RequestStatus::kValid;
  sale.State = ProcessingState::kQueued;
  sale.TStream = "Transaction";
  sale.Requester = requester;
  sale.CardData.AcctNo = "4111111111111111";
  sale.CardData.ExpDate = "1230";
  sale.CardData.Track2 = "4111111111111111=3012";
  sale.CardData.CardType = "VISA";
  sale.AmountData.Authorize = "1000";
  sale.AmountData.Purchase = "1000";
  return sale;
}

}  // namespace qvx::testing

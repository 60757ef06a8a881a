#include "engine/transaction.h"

#include <gtest/gtest.h>

namespace qvx {
namespace {

TEST(TransactionTest, NewRecordHasTheInitialValues) {
  const Transaction t;
  EXPECT_EQ(t.ResultCode, 1000);
  EXPECT_EQ(t.Status, RequestStatus::kError);
  EXPECT_EQ(t.State, ProcessingState::kNew);
  EXPECT_EQ(t.Type, TransactionType::kNone);
  EXPECT_EQ(t.Kind, MessageKind::kCredit);
  EXPECT_EQ(t.TranCode, "INVALID");
  EXPECT_EQ(t.AmountData.DebitAccount, 0);
  EXPECT_FALSE(t.AmountData.Swiped || t.AmountData.HasAvs || t.AmountData.HasCvv ||
               t.AmountData.IsCat || t.HostResult.Approved || t.HostResult.Captured ||
               t.HostResult.AdminSuccess || t.DialLineKept);
  EXPECT_TRUE(t.KeyBlob.empty() && t.RequestText.empty() && t.CardData.AcctNo.empty() &&
              t.HostResult.BatchResult.BatchNo.empty() && t.BatchRequest.BatchNo.empty() &&
              t.Stan.empty());
  EXPECT_EQ(t.QueueId, 0);
  EXPECT_EQ(t.ReversalAttempts, 0);
}

Transaction FilledRecord() {
  Transaction t;
  t.ResultCode = 1003;
  t.Status = RequestStatus::kValid;
  t.State = ProcessingState::kResponseReady;
  t.Type = TransactionType::kBatchClose;
  t.RequestText = "TStream=Admin";
  t.CardData.AcctNo = "4111111111111111";
  t.AmountData.Authorize = "1234";
  t.AmountData.DebitAccount = 'E';
  t.HostResult.AuthCode = "A1B2C3";
  t.HostResult.BatchResult.NetBatchTotal = "118.45";
  t.BatchRequest.CreditPurchaseAmount = "12345";
  t.QueueId = 999999;
  t.ReversalAttempts = 3;
  t.DialLineKept = true;
  t.Stan = "000042";
  return t;
}

void ExpectSameAsFilled(const Transaction& t) {
  EXPECT_EQ(t.ResultCode, 1003);
  EXPECT_EQ(t.Status, RequestStatus::kValid);
  EXPECT_EQ(t.State, ProcessingState::kResponseReady);
  EXPECT_EQ(t.Type, TransactionType::kBatchClose);
  EXPECT_EQ(t.GetRequestText(), "TStream=Admin");
  EXPECT_EQ(t.CardData.AcctNo, "4111111111111111");
  EXPECT_EQ(t.AmountData.Authorize, "1234");
  EXPECT_EQ(t.AmountData.DebitAccount, 'E');
  EXPECT_EQ(t.HostResult.AuthCode, "A1B2C3");
  EXPECT_EQ(t.HostResult.BatchResult.NetBatchTotal, "118.45");
  EXPECT_EQ(t.BatchRequest.CreditPurchaseAmount, "12345");
  EXPECT_EQ(t.QueueId, 999999);
  EXPECT_EQ(t.ReversalAttempts, 3);
  EXPECT_TRUE(t.DialLineKept);
  EXPECT_EQ(t.Stan, "000042");
}

TEST(TransactionTest, CopiesAreIndependentValues) {
  const Transaction first = FilledRecord();
  Transaction copy(first);
  Transaction copy_of_copy;
  copy_of_copy = copy;
  ExpectSameAsFilled(copy_of_copy);

  copy.CardData.AcctNo = "5500000000000004";
  copy.HostResult.BatchResult.NetBatchTotal.clear();
  ExpectSameAsFilled(first);
  ExpectSameAsFilled(copy_of_copy);

  Transaction& alias = copy_of_copy;
  copy_of_copy = alias;
  ExpectSameAsFilled(copy_of_copy);
}

TEST(TransactionTest, TypeNames) {
  const struct {
    int32_t type;
    const char* name;
  } cases[] = {
      {0, "INVALID"},        {1, "Sale"},      {2, "Return"},         {3, "VoidSale"},
      {4, "VoidReturn"},     {5, "VoiceAuth"}, {6, "PreAuth"},        {7, "AuthOnly"},
      {8, "PreAuthCapture"}, {9, "Sale"},      {10, "Return"},        {11, "BatchSummary"},
      {12, "BatchClose"},    {13, "INVALID"},  {14, "ServerVersion"}, {15, "INVALID"},
      {-1, "INVALID"},
  };
  for (const auto& c : cases) EXPECT_EQ(TransactionTypeName(c.type), c.name) << c.type;
}

TEST(TransactionTest, ReversibleTypes) {
  for (int32_t type = 0; type <= 14; ++type) {
    const bool reversible =
        type == 1 || type == 2 || type == 5 || type == 8 || type == 9 || type == 10;
    EXPECT_EQ(IsReversibleType(static_cast<TransactionType>(type)), reversible) << type;
  }
}

}  // namespace
}  // namespace qvx

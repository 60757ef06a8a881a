#include "engine/reversal_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/worker_thread.h"
#include "shared/logger.h"
#include "shared/message_box.h"
#include "support/log_and_clock.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qvx {
namespace {

using qvx::testing::ScopedWorkingDirectory;
using qvx::testing::TempDir;

platform::WallTime PinnedTime() { return qvx::testing::LocalWallTime(2026, 3, 4, 10); }

Transaction ApprovedSale() {
  Transaction sale;
  sale.Type = TransactionType::kSale;
  sale.TranCode = "Sale";
  sale.State = ProcessingState::kResponseReady;
  sale.Status = RequestStatus::kValid;
  sale.CardData.AcctNo = "4111111111111111";
  sale.AmountData.Purchase = "1234";
  sale.Stan = "000042";
  sale.Requester = "10.0.0.5:0012";
  sale.UserTraceData = "lane 3";
  sale.HostResult.Approved = true;
  sale.HostResult.Captured = true;
  sale.HostResult.AuthCode = "123456";
  sale.HostResult.HostReply = "reply";
  sale.HostResult.TextResponse = "APPROVED";
  sale.HostResult.BatchResult.BatchNo = "07";
  return sale;
}

class ReversalWorkerTest : public ::testing::Test {
 protected:
  ReversalWorkerTest() : cwd_(dir_.path()) {
    qvx::testing::MakeLogFolder();
    platform::SetClockForTesting(PinnedTime);
    ReverseWorker::SetPassIntervalForTesting(2);
    GetTransactionQueue().Clear();
    GetReversalIntake().Clear();
  }
  ~ReversalWorkerTest() override {
    worker_.Stop();
    ReverseWorker::SetPassIntervalForTesting(0);
    GetTransactionQueue().Clear();
    GetReversalIntake().Clear();
    GetLogger().FlushForTesting();
    platform::SetClockForTesting(nullptr);
  }

  // Plays the host link: waits for a queued reversal in the table and copies it out.
  static bool WaitForQueuedReversal(Transaction& out) {
    return qvx::testing::WaitUntil([&out] {
      TransactionList table;
      GetTransactionQueue().CopyAll(table);
      for (const Transaction& record : table) {
        if (record.Type == TransactionType::kReversal && record.State == ProcessingState::kQueued) {
          out = record;
          return true;
        }
      }
      return false;
    });
  }

  static void Finish(Transaction reversal, ProcessingState state) {
    reversal.State = state;
    GetTransactionQueue().Update(reversal.QueueId, reversal);
  }

  static bool WaitForEmptyTable() {
    return qvx::testing::WaitUntil([] { return GetTransactionQueue().Count() == 0; });
  }

  static std::string Log() { return qvx::testing::FlushedLog(); }

  static std::vector<std::string> Matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> found;
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
      found.push_back(it->str(1));
    }
    return found;
  }

  TempDir dir_;
  ScopedWorkingDirectory cwd_;
  ReverseWorker worker_;
};

TEST_F(ReversalWorkerTest, AddReversalMakesAReversalRecordAndLogsIt) {
  AddReversal(ApprovedSale(), "UndeliverableToClient");
  ASSERT_EQ(GetReversalIntake().Count(), 1u);
  TransactionList intake;
  GetReversalIntake().CopyAll(intake);
  const Transaction& reversal = intake[0];
  EXPECT_EQ(reversal.Type, TransactionType::kReversal);
  EXPECT_EQ(reversal.OriginalType, TransactionType::kSale);
  EXPECT_EQ(reversal.TranCode, "Reversal");
  EXPECT_EQ(reversal.State, ProcessingState::kQueued);
  EXPECT_EQ(reversal.Status, RequestStatus::kValid);
  EXPECT_EQ(reversal.ReversalAttempts, 1);
  EXPECT_FALSE(reversal.HostResult.Approved);
  EXPECT_FALSE(reversal.HostResult.Captured);
  EXPECT_EQ(reversal.HostResult.AuthCode, "");
  EXPECT_EQ(reversal.HostResult.HostReply, "");
  EXPECT_EQ(reversal.HostResult.BatchResult.BatchNo, "");
  EXPECT_EQ(reversal.Stan, "000042");
  EXPECT_EQ(reversal.Requester, "10.0.0.5:0012");
  EXPECT_EQ(reversal.CardData.AcctNo, "4111111111111111");

  // A reversal of a reversal keeps the first reversed type and counts on.
  AddReversal(reversal, "PreviousReversalFailed");
  GetReversalIntake().CopyAll(intake);
  ASSERT_EQ(intake.size(), 2u);
  EXPECT_EQ(intake[1].OriginalType, TransactionType::kSale);
  EXPECT_EQ(intake[1].ReversalAttempts, 2);

  struct Case {
    const char* account;
    const char* logged;
  };
  for (const Case& c : {Case{"12", "Acct:12..."}, Case{"", "Acct:..."}}) {
    Transaction sale = ApprovedSale();
    sale.CardData.AcctNo = c.account;
    AddReversal(sale, "Reversible Transaction.");
    EXPECT_NE(Log().find(std::string(c.logged) + " PurchAmt:1234 -- because Reversible"),
              std::string::npos)
        << c.account;
  }
  std::string log = Log();
  EXPECT_NE(log.find("Adding Reversal (Attempt# 1) for this Transaction Acct:4111... "
                     "PurchAmt:1234 -- because UndeliverableToClient\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("Adding Reversal (Attempt# 2) for this Transaction Acct:4111... "
                     "PurchAmt:1234 -- because PreviousReversalFailed\r\n"),
            std::string::npos);
  EXPECT_EQ(log.find("4111111111111111"), std::string::npos);
}

TEST_F(ReversalWorkerTest, LinkFailuresAreRetriedTenTimesAndNoMore) {
  AddReversal(ApprovedSale(), "Reversible Transaction.");
  // Queued while the worker is stopped: it waits in the intake.
  EXPECT_EQ(GetReversalIntake().Count(), 1u);
  EXPECT_EQ(GetTransactionQueue().Count(), 0u);

  ASSERT_TRUE(worker_.Start());
  for (int attempt = 1; attempt <= kMaxReversalAttempts; ++attempt) {
    Transaction reversal;
    ASSERT_TRUE(WaitForQueuedReversal(reversal)) << attempt;
    EXPECT_EQ(reversal.ReversalAttempts, attempt);
    EXPECT_EQ(reversal.OriginalType, TransactionType::kSale);
    reversal.HostResult.LinkErrorText = "Connect failed";
    Finish(reversal, ProcessingState::kLinkFailed);
  }
  ASSERT_TRUE(WaitForEmptyTable());
  worker_.Stop();
  EXPECT_EQ(GetTransactionQueue().Count(), 0u);
  EXPECT_EQ(GetReversalIntake().Count(), 0u);

  std::string log = Log();
  std::vector<std::string> attempts = Matches(log, R"(Adding Reversal \(Attempt# (\d+)\))");
  EXPECT_EQ(attempts,
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  EXPECT_EQ(Matches(log, R"((Completed) Reversal)").size(), 0u);
  // Each failed attempt leaves its error answer in the log.
  EXPECT_EQ(Matches(log, R"(<UserTraceData>(lane 3)</UserTraceData>)").size(), 10u);
}

TEST_F(ReversalWorkerTest, AProcessorAnswerCompletesTheReversalEvenWhenDeclined) {
  ASSERT_TRUE(worker_.Start());
  AddReversal(ApprovedSale(), "of specific error from service.");
  Transaction reversal;
  ASSERT_TRUE(WaitForQueuedReversal(reversal));
  reversal.HostResult.TextResponse = "Duplicate 30 transaction (reversal) SRC=DA URC=A";
  Finish(reversal, ProcessingState::kResponseReady);
  ASSERT_TRUE(WaitForEmptyTable());
  worker_.Stop();
  EXPECT_EQ(GetReversalIntake().Count(), 0u);

  std::string log = Log();
  EXPECT_NE(log.find("Completed Reversal (on Attempt# 1) for this Transaction Acct:4111... "
                     "PurchAmt:1234 \r\n"),
            std::string::npos);
  EXPECT_EQ(Matches(log, R"((Adding) Reversal)").size(), 1u);
}

TEST_F(ReversalWorkerTest, CancelledAndNotStartedReversalsAreTriedAgain) {
  ASSERT_TRUE(worker_.Start());
  for (ProcessingState ending : {ProcessingState::kCancelled, ProcessingState::kNotStarted}) {
    AddReversal(ApprovedSale(), "Reversible Transaction.");
    Transaction first;
    ASSERT_TRUE(WaitForQueuedReversal(first));
    EXPECT_EQ(first.ReversalAttempts, 1);
    first.ResultCode = 4027;
    Finish(first, ending);

    Transaction second;
    ASSERT_TRUE(WaitForQueuedReversal(second));
    EXPECT_EQ(second.ReversalAttempts, 2);
    EXPECT_EQ(second.OriginalType, TransactionType::kSale);
    EXPECT_NE(second.QueueId, first.QueueId);
    Finish(second, ProcessingState::kResponseReady);
    ASSERT_TRUE(WaitForEmptyTable());
  }
  worker_.Stop();

  std::string log = Log();
  EXPECT_EQ(Matches(log, R"(Completed Reversal \(on Attempt# (\d)\))"),
            (std::vector<std::string>{"2", "2"}));
  EXPECT_NE(log.find("User Abort."), std::string::npos);
  EXPECT_NE(log.find("Zentrix is Being Requested to ShutDown"), std::string::npos);
}

TEST_F(ReversalWorkerTest, StopWithoutAThreadReturnsAtOnceAndStartCanFail) {
  ReverseWorker idle;
  EXPECT_TRUE(idle.Stop());
  EXPECT_TRUE(idle.Stop());

  std::vector<std::string> boxes;
  SetMessageBoxFunction([&](const std::string& text) { boxes.push_back(text); });
  platform::FailThreadCreationForTesting(1);
  EXPECT_FALSE(idle.Start());
  SetMessageBoxFunction(nullptr);
  EXPECT_EQ(boxes, (std::vector<std::string>{
                       "The ReverseWorker thread could NOT be started.\r\nThis error is FATAL!"}));
  EXPECT_TRUE(idle.Stop());

  // It starts again after a stop.
  EXPECT_TRUE(idle.Start());
  EXPECT_TRUE(idle.Stop());
  EXPECT_TRUE(idle.Start());
  EXPECT_TRUE(idle.Stop());
}

}  // namespace
}  // namespace qvx

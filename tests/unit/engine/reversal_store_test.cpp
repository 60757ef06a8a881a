#include "engine/reversal_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "shared/journal_file.h"
#include "shared/logger.h"
#include "support/log_and_clock.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

using qvx::testing::ReadFile;
using qvx::testing::ScopedWorkingDirectory;
using qvx::testing::TempDir;
using qvx::testing::WriteFile;

platform::WallTime PinnedTime() { return qvx::testing::LocalWallTime(2026, 3, 4, 10); }

// A debit sale as validation leaves it, with everything a request may carry.
Transaction DebitSale() {
  Transaction sale;
  sale.Type = TransactionType::kDebitSale;
  sale.TranCode = "Sale";
  sale.Kind = MessageKind::kDebit;
  sale.Status = RequestStatus::kValid;
  sale.State = ProcessingState::kQueued;
  sale.KeyBlob = "0102AABB";
  sale.RequestText =
      "TranCode=Sale\x1c"
      "AcctNo=6011000990139424";
  sale.UserTraceData = "lane\n3 \x1c odd";
  sale.Requester = "10.0.0.5:0012";
  sale.Stan = "000042";
  sale.CardData.AcctNo = "6011000990139424";
  sale.CardData.ExpDate = "1230";
  sale.CardData.Track2 = "6011000990139424=30121010000000000";
  sale.CardData.CardType = "Debit";
  sale.CardData.PINBlock = "1234567890ABCDEF";
  sale.CardData.DervdKey = "FEDCBA0987654321";
  sale.CardData.CVVData = "999";
  sale.AmountData.Purchase = "1234";
  sale.AmountData.CashBack = "500";
  sale.AmountData.Authorize = "1734";
  sale.AmountData.DebitAccount = 'D';
  sale.AmountData.Swiped = true;
  sale.OperatorData.OperatorID = "OP7";
  return sale;
}

class ReversalStoreTest : public ::testing::Test {
 protected:
  ReversalStoreTest() : cwd_(dir_.path()) {
    MakeLogFolder();
    platform::SetClockForTesting(PinnedTime);
  }
  ~ReversalStoreTest() override { platform::SetClockForTesting(nullptr); }

  // What a store that opens the file afresh finds, as after a restart.
  static void Reread(TransactionList& reversals, TransactionList& in_flight) {
    ReversalStore after_restart;
    after_restart.Entries(reversals, in_flight);
  }

  TempDir dir_;
  ScopedWorkingDirectory cwd_;
  ReversalStore store_;
};

TEST_F(ReversalStoreTest, InFlightRecordsHoldWhatTheReversalNeedsAndNoMore) {
  Transaction preauth = DebitSale();
  preauth.Type = TransactionType::kPreAuth;
  TransactionList batch{DebitSale(), preauth, DebitSale()};
  batch[2].Stan = "000043";
  ASSERT_TRUE(store_.RecordInFlight(batch));
  // Only reversible types are recorded, all with one write.
  EXPECT_NE(batch[0].StoreKey, 0u);
  EXPECT_EQ(batch[1].StoreKey, 0u);
  EXPECT_NE(batch[2].StoreKey, batch[0].StoreKey);
  EXPECT_EQ(batch[0].SentTime, std::chrono::system_clock::to_time_t(PinnedTime()));

  TransactionList reversals;
  TransactionList in_flight;
  Reread(reversals, in_flight);
  EXPECT_TRUE(reversals.empty());
  ASSERT_EQ(in_flight.size(), 2u);
  const Transaction& read = in_flight[0];
  EXPECT_EQ(read.StoreKey, batch[0].StoreKey);
  EXPECT_EQ(read.Type, TransactionType::kDebitSale);
  EXPECT_EQ(read.TranCode, "Sale");
  EXPECT_EQ(read.Stan, "000042");
  EXPECT_EQ(read.SentTime, batch[0].SentTime);
  EXPECT_EQ(read.Requester, "10.0.0.5:0012");
  EXPECT_EQ(read.UserTraceData, "lane\n3 \x1c odd");
  EXPECT_EQ(read.CardData.AcctNo, "6011000990139424");
  EXPECT_EQ(read.CardData.Track2, "6011000990139424=30121010000000000");
  EXPECT_EQ(read.AmountData.Authorize, "1734");
  EXPECT_EQ(read.AmountData.Purchase, "1234");
  EXPECT_EQ(read.AmountData.DebitAccount, 'D');
  EXPECT_TRUE(read.AmountData.Swiped);
  EXPECT_EQ(read.OperatorData.OperatorID, "OP7");
  EXPECT_EQ(in_flight[1].Stan, "000043");

  // Card data at rest: the owner's alone, and nothing the reversal does not need.
  struct stat status;
  ASSERT_EQ(stat(kReversalStoreFileName, &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const std::string file = ReadFile(kReversalStoreFileName);
  for (const char* absent :
       {"1234567890ABCDEF", "FEDCBA0987654321", "0102AABB", "TranCode=Sale", "ExpDate", "999"}) {
    EXPECT_EQ(file.find(absent), std::string::npos) << absent;
  }
}

TEST_F(ReversalStoreTest, SettledEntriesGoAndAStoredReversalTakesTheInFlightEntrysPlace) {
  TransactionList batch{DebitSale(), DebitSale(), DebitSale()};
  ASSERT_TRUE(store_.RecordInFlight(batch));
  store_.Settle({batch[0].StoreKey, 0, 987654});
  store_.Flush();

  Transaction reversal = batch[1];
  reversal.Type = TransactionType::kReversal;
  reversal.OriginalType = TransactionType::kDebitSale;
  reversal.TranCode = "Reversal";
  reversal.ReversalAttempts = 1;
  ASSERT_TRUE(store_.StoreReversal(reversal, batch[1].StoreKey));
  EXPECT_NE(reversal.StoreKey, batch[1].StoreKey);

  TransactionList reversals;
  TransactionList in_flight;
  Reread(reversals, in_flight);
  ASSERT_EQ(in_flight.size(), 1u);
  EXPECT_EQ(in_flight[0].StoreKey, batch[2].StoreKey);
  ASSERT_EQ(reversals.size(), 1u);
  EXPECT_EQ(reversals[0].StoreKey, reversal.StoreKey);
  EXPECT_EQ(reversals[0].Type, TransactionType::kReversal);
  EXPECT_EQ(reversals[0].OriginalType, TransactionType::kDebitSale);
  EXPECT_EQ(reversals[0].TranCode, "Reversal");
  EXPECT_EQ(reversals[0].ReversalAttempts, 1);
  EXPECT_EQ(reversals[0].State, ProcessingState::kQueued);
  EXPECT_EQ(reversals[0].Status, RequestStatus::kValid);
  // A reversal keeps the time of the transaction it reverses.
  EXPECT_EQ(reversals[0].SentTime, batch[1].SentTime);
}

TEST_F(ReversalStoreTest, ADamagedFileIsLoggedKeptAsideAndTheStoreGoesOn) {
  {
    JournalFile journal;
    ASSERT_EQ(journal.Open(dir_.File(kReversalStoreFileName)), JournalFile::OpenResult::kOk);
    std::vector<JournalFile::Change> changes{{JournalFile::Change::Kind::kPut, 0, "no fields"}};
    ASSERT_TRUE(journal.Apply(changes, true));
  }
  TransactionList batch{DebitSale()};
  ASSERT_TRUE(store_.RecordInFlight(batch));
  std::string file = ReadFile(kReversalStoreFileName);
  // A byte of the sale's entry changes on the disk.
  file[file.find("000042")] = '9';
  WriteFile(kReversalStoreFileName, file);

  TransactionList reversals;
  TransactionList in_flight;
  Reread(reversals, in_flight);
  EXPECT_TRUE(reversals.empty());
  EXPECT_TRUE(in_flight.empty());
  const std::string log = qvx::testing::FlushedLog();
  EXPECT_NE(log.find("Reversal store " + dir_.File(kReversalStoreFileName) +
                     " is damaged: 1 changes failed their check; the file as it was is kept as " +
                     dir_.File(kReversalStoreFileName) + ".damaged-20260304-100000"),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(std::string(kReversalStoreFileName) + ".damaged-20260304-100000"), file);
  // The entry that is no reversal stays in the file for a person to look at.
  EXPECT_NE(log.find("Reversal store entry 1 cannot be read (it is not made of fields); it stays "
                     "in the file"),
            std::string::npos)
      << log;
  ReversalStore after_restart;
  TransactionList next{DebitSale()};
  EXPECT_TRUE(after_restart.RecordInFlight(next));
  after_restart.Entries(reversals, in_flight);
  ASSERT_EQ(in_flight.size(), 1u);
  EXPECT_EQ(in_flight[0].StoreKey, next[0].StoreKey);
}

}  // namespace
}  // namespace qvx

#include "engine/reversal_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/reversal_worker.h"
#include "platform/clock.h"
#include "shared/journal_file.h"
#include "shared/logger.h"
#include "support/journal_records.h"
#include "support/key_store.h"
#include "support/live_parameters.h"
#include "support/log_and_clock.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

using qvx::testing::JournalErase;
using qvx::testing::JournalEscaped;
using qvx::testing::JournalPut;
using qvx::testing::JournalRecord;
using qvx::testing::ReadFile;
using qvx::testing::ScopedWorkingDirectory;
using qvx::testing::TempDir;
using qvx::testing::WriteFile;

platform::WallTime PinnedTime() { return qvx::testing::LocalWallTime(2026, 3, 4, 10); }

const char kAccount[] = "6011000990139424";
const char kTrack[] = "6011000990139424=30121010000000000";

// A debit sale as validation leaves it, with everything a request may carry.
Transaction DebitSale(const std::string& stan = "000042") {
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
  sale.Stan = stan;
  sale.CardData.AcctNo = kAccount;
  sale.CardData.ExpDate = "1230";
  sale.CardData.Track2 = kTrack;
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

// An entry as the store's earlier version kept it, with the card data in the clear.
std::string OlderEntry(const std::string& kind, const std::string& stan) {
  std::string entry;
  auto field = [&](const std::string& name, const std::string& value) {
    entry += name + " " + std::to_string(value.size()) + " " + value + "\n";
  };
  field("Entry", kind);
  field("Type", kind == "Reversal" ? "13" : "1");
  field("OriginalType", "1");
  field("ReversalAttempts", "1");
  field("SentTime", "1772618400");
  field("Swiped", "0");
  field("DebitAccount", "");
  field("TranCode", kind == "Reversal" ? "Reversal" : "Sale");
  field("Stan", stan);
  field("Requester", "10.0.0.9:0001");
  field("UserTraceData", "");
  field("AcctNo", "4111111111111111");
  field("Track2", "4111111111111111=3012");
  field("Authorize", "99999");
  field("Purchase", "99999");
  field("OperatorID", "");
  return entry;
}

// The host message of the reversal of `record`.
std::string ReversalMessage(Transaction record) {
  if (record.Type != TransactionType::kReversal) record.OriginalType = record.Type;
  record.Type = TransactionType::kReversal;
  record.BuildHostRequest();
  return record.HostResult.HostRequest;
}

// The trace numbers of records, each as often as it stands there.
std::multiset<std::string> Stans(const TransactionList& records) {
  std::multiset<std::string> stans;
  for (const Transaction& record : records) stans.insert(record.Stan);
  return stans;
}

class ReversalStoreTest : public ::testing::Test {
 protected:
  ReversalStoreTest() : cwd_(dir_.path()) {
    MakeLogFolder();
    platform::SetClockForTesting(PinnedTime);
    qvx::testing::SetLiveParameters({});
  }
  ~ReversalStoreTest() override {
    GetLogger().FlushForTesting();
    platform::SetClockForTesting(nullptr);
  }

  // What a store that opens the file afresh finds, as after a restart.
  static void Reread(TransactionList& reversals, TransactionList& in_flight) {
    ReversalStore after_restart;
    EXPECT_TRUE(after_restart.TakeOver(reversals, in_flight));
  }

  bool Record(TransactionList& batch) {
    std::string failure;
    return store_.RecordInFlight(batch, failure);
  }

  TempDir dir_;
  ScopedWorkingDirectory cwd_;
  qvx::testing::ScopedKeyStore key_store_{dir_.File("keys")};
  const std::string key_file_ = dir_.File("keys/ReversalStore.key");
  ReversalStore store_;
};

TEST_F(ReversalStoreTest, AnEntrySendsTheReversalOfItsTransactionAndHoldsNoCardDataInTheClear) {
  Transaction preauth = DebitSale();
  preauth.Type = TransactionType::kPreAuth;
  Transaction keyed = DebitSale("000043");
  keyed.Type = TransactionType::kSale;
  keyed.AmountData.Swiped = false;
  keyed.CardData.Track2 = "4111111111111111=3012";
  TransactionList batch{DebitSale(), preauth, keyed};
  ASSERT_TRUE(Record(batch));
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
  for (size_t i : {0u, 1u}) {
    const Transaction& sent = batch[2 * i];
    const Transaction& read = in_flight[i];
    SCOPED_TRACE(sent.Stan);
    EXPECT_EQ(read.StoreKey, sent.StoreKey);
    EXPECT_EQ(ReversalMessage(read), ReversalMessage(sent));
    // What the log lines and the answer of a failed attempt show.
    EXPECT_EQ(read.CardData.AcctNo, sent.CardData.AcctNo);
    EXPECT_EQ(read.AmountData.Purchase, sent.AmountData.Purchase);
    EXPECT_EQ(read.UserTraceData, sent.UserTraceData);
    EXPECT_EQ(read.Requester, sent.Requester);
    EXPECT_EQ(read.SentTime, sent.SentTime);
  }
  // Of the swiped track only what the reversal message sends is kept.
  EXPECT_EQ(in_flight[0].CardData.Track2, "6011000990139424=3012");

  // A copy of the working directory reveals no card data; the key is elsewhere, the owner's.
  struct stat status;
  for (const std::string& file : {dir_.File(kReversalStoreFileName), key_file_}) {
    ASSERT_EQ(stat(file.c_str(), &status), 0) << file;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << file;
  }
  const std::string file = ReadFile(kReversalStoreFileName);
  for (const char* absent :
       {kAccount, "601100", "4111111111111111", "411111", "=3012", "1010000000000",
        "1234567890ABCDEF", "FEDCBA0987654321", "0102AABB", "TranCode=Sale", "ExpDate", "999"}) {
    EXPECT_EQ(file.find(absent), std::string::npos) << absent;
  }
}

TEST_F(ReversalStoreTest, SettledEntriesGoAndAStoredReversalTakesTheInFlightEntrysPlace) {
  TransactionList batch{DebitSale("000001"), DebitSale("000002"), DebitSale("000003")};
  ASSERT_TRUE(Record(batch));
  store_.Settle({batch[0].StoreKey, 0, 987654});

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
  EXPECT_EQ(ReversalMessage(reversals[0]), ReversalMessage(reversal));
  EXPECT_EQ(reversals[0].TranCode, "Reversal");
  EXPECT_EQ(reversals[0].ReversalAttempts, 1);
  EXPECT_EQ(reversals[0].State, ProcessingState::kQueued);
  EXPECT_EQ(reversals[0].Status, RequestStatus::kValid);
  // A reversal keeps the time of the transaction it reverses.
  EXPECT_EQ(reversals[0].SentTime, batch[1].SentTime);

  // What earlier runs left is handed out once in a run.
  ReversalStore after_restart;
  ASSERT_TRUE(after_restart.TakeOver(reversals, in_flight));
  EXPECT_EQ(reversals.size() + in_flight.size(), 2u);
  ASSERT_TRUE(after_restart.TakeOver(reversals, in_flight));
  EXPECT_TRUE(reversals.empty());
  EXPECT_TRUE(in_flight.empty());
}

// The journal as the server writes it through a day's events, cut at every byte (a crash in the
// middle of a write) and with one byte changed in each byte of its last records: a restart finds
// every transaction that is owed a reversal once, as a stored reversal or as the in-flight entry
// that it reverses at start, and none twice.
TEST_F(ReversalStoreTest, ACrashOrDamageAnywhereLosesOrRepeatsNoReversal) {
  ReversalStore& store = GetReversalStore();
  ASSERT_TRUE(store.Open());
  // The byte offset where each record ends, and what the store holds after it (key -> trace
  // number).
  std::vector<size_t> ends{ReadFile(kReversalStoreFileName).size()};
  std::map<uint64_t, std::string> stans;
  std::vector<std::map<uint64_t, std::string>> held{{}};
  auto stan_of = [&](const Transaction& record) { stans[record.StoreKey] = record.Stan; };
  auto recorded = [&](std::map<uint64_t, std::string> now) {
    ends.push_back(ReadFile(kReversalStoreFileName).size());
    held.push_back(std::move(now));
  };
  auto reversal_of = [](Transaction transaction) {
    AddReversal(transaction, "Reversible Transaction.");
    TransactionList intake;
    GetReversalIntake().CopyAll(intake);
    GetReversalIntake().Clear();
    return intake.back();
  };
  std::string failure;
  TransactionList first{DebitSale("000001"), DebitSale("000002"), DebitSale("000003")};
  ASSERT_TRUE(store.RecordInFlight(first, failure));
  for (const Transaction& sale : first) stan_of(sale);
  recorded({{first[0].StoreKey, "000001"},
            {first[1].StoreKey, "000002"},
            {first[2].StoreKey, "000003"}});
  // The first is declined.
  store.Settle({first[0].StoreKey});
  recorded({{first[1].StoreKey, "000002"}, {first[2].StoreKey, "000003"}});
  // The second gets no answer: its reversal takes its place.
  Transaction second = reversal_of(first[1]);
  stan_of(second);
  recorded({{second.StoreKey, "000002"}, {first[2].StoreKey, "000003"}});
  TransactionList fourth{DebitSale("000004")};
  ASSERT_TRUE(store.RecordInFlight(fourth, failure));
  stan_of(fourth[0]);
  recorded(
      {{second.StoreKey, "000002"}, {first[2].StoreKey, "000003"}, {fourth[0].StoreKey, "000004"}});
  // The reversal's attempt fails; the next one takes its place.
  Transaction again = reversal_of(second);
  stan_of(again);
  recorded(
      {{again.StoreKey, "000002"}, {first[2].StoreKey, "000003"}, {fourth[0].StoreKey, "000004"}});
  // The third's approval cannot be delivered; the fourth's is.
  Transaction third = reversal_of(first[2]);
  stan_of(third);
  recorded(
      {{again.StoreKey, "000002"}, {third.StoreKey, "000003"}, {fourth[0].StoreKey, "000004"}});
  store.Settle({fourth[0].StoreKey});
  recorded({{again.StoreKey, "000002"}, {third.StoreKey, "000003"}});
  // The processor answers the third's reversal.
  store.Settle({third.StoreKey});
  recorded({{again.StoreKey, "000002"}});
  TransactionList fifth{DebitSale("000005")};
  ASSERT_TRUE(store.RecordInFlight(fifth, failure));
  stan_of(fifth[0]);
  recorded({{again.StoreKey, "000002"}, {fifth[0].StoreKey, "000005"}});
  // A terminal's texts hold records of the journal: the erase of the reversal owed, and puts of
  // a sale in flight and of a reversal with the card in the clear, framed as records and as
  // changes of the earlier forms. Whatever becomes of their record, none of them is applied.
  const std::string forged = JournalRecord(JournalErase(again.StoreKey)) +
                             JournalRecord(JournalPut(500, OlderEntry("InFlight", "999998"))) +
                             "\n" +
                             JournalRecord(JournalPut(501, OlderEntry("Reversal", "999999")) +
                                           JournalErase(fifth[0].StoreKey)) +
                             "\nP 502 " + std::to_string(OlderEntry("Reversal", "999997").size()) +
                             " 00000000\n" + OlderEntry("Reversal", "999997") + "\nE " +
                             std::to_string(again.StoreKey) + " 0 00000000\n\n";
  TransactionList sixth{DebitSale("000006")};
  sixth[0].UserTraceData = forged;
  sixth[0].OperatorData.OperatorID = forged;
  ASSERT_TRUE(store.RecordInFlight(sixth, failure));
  stan_of(sixth[0]);
  recorded(
      {{again.StoreKey, "000002"}, {fifth[0].StoreKey, "000005"}, {sixth[0].StoreKey, "000006"}});
  const std::string good = ReadFile(kReversalStoreFileName);
  ASSERT_EQ(ends.back(), good.size());

  // The trace numbers that the records other than `skipped` leave owed.
  auto owed_without = [&](size_t skipped, size_t records) {
    std::map<uint64_t, std::string> entries;
    for (size_t r = 1; r <= records; ++r) {
      if (r == skipped) continue;
      for (const auto& [key, stan] : held[r - 1]) {
        if (held[r].count(key) == 0) entries.erase(key);
      }
      for (const auto& [key, stan] : held[r]) {
        if (held[r - 1].count(key) == 0) entries[key] = stan;
      }
    }
    std::multiset<std::string> owed;
    for (const auto& [key, stan] : entries) owed.insert(stan);
    return std::set<std::string>(owed.begin(), owed.end());
  };
  auto check = [&](const std::string& content, const std::set<std::string>& owed,
                   const std::string& what) {
    for (const auto& file : std::filesystem::directory_iterator(dir_.path())) {
      if (file.path().filename().string().rfind("ReversalStore.dat.", 0) == 0) {
        std::filesystem::remove(file.path());
      }
    }
    WriteFile(kReversalStoreFileName, content);
    TransactionList reversals;
    TransactionList in_flight;
    ReversalStore after_crash;
    ASSERT_TRUE(after_crash.TakeOver(reversals, in_flight)) << what;
    TransactionList all = reversals;
    all.insert(all.end(), in_flight.begin(), in_flight.end());
    const std::multiset<std::string> found = Stans(all);
    ASSERT_EQ(found, std::multiset<std::string>(owed.begin(), owed.end())) << what;
  };

  const size_t records = ends.size() - 1;
  JournalFile::SetReserveForTesting(4096);
  for (size_t cut = ends[0]; cut < good.size(); ++cut) {
    // The records that end at or before the cut are whole.
    size_t whole = 0;
    while (whole < records && ends[whole + 1] <= cut) ++whole;
    check(good.substr(0, cut), owed_without(0, whole), "cut at " + std::to_string(cut));
  }
  // The last records before the one of the terminal's texts, which the cuts cover.
  const unsigned char masks[] = {0x01, 0x20, 0xFF};
  for (size_t record = records - 4; record < records; ++record) {
    for (size_t at = ends[record - 1]; at < ends[record]; ++at) {
      std::string damaged = good;
      damaged[at] = static_cast<char>(damaged[at] ^ masks[at % std::size(masks)]);
      check(damaged, owed_without(record, records),
            "record " + std::to_string(record) + " changed at " + std::to_string(at));
    }
  }
}

TEST_F(ReversalStoreTest, AStoreOfTheOlderFormIsReadOnceAndSealed) {
  WriteFile(
      kReversalStoreFileName,
      "qvx journal 1\nP 1 316 B48333A3\nEntry 8 InFlight\nType 1 1\nOriginalType 1 "
      "0\nReversalAttempts 1 0\nSentTime 10 1772618400\nSwiped 1 1\nDebitAccount 0 "
      "\nTranCode 4 Sale\nStan 6 000042\nRequester 13 10.0.0.5:0012\nUserTraceData 6 lane "
      "3\nAcctNo 16 4111111111111111\nTrack2 34 4111111111111111=30121010000000000\nAuthorize "
      "4 1234\nPurchase 4 1234\nOperatorID 3 OP7\n\n");
  TransactionList reversals;
  TransactionList in_flight;
  ASSERT_TRUE(store_.TakeOver(reversals, in_flight));
  ASSERT_EQ(in_flight.size(), 1u);
  EXPECT_EQ(in_flight[0].Stan, "000042");
  EXPECT_EQ(in_flight[0].CardData.AcctNo, "4111111111111111");
  EXPECT_EQ(in_flight[0].CardData.Track2, "4111111111111111=3012");
  const std::string file = ReadFile(kReversalStoreFileName);
  EXPECT_EQ(file.rfind("qvx journal 3\n", 0), 0u);
  EXPECT_EQ(file.find("411111"), std::string::npos);
  EXPECT_NE(qvx::testing::FlushedLog().find("1 entries of an earlier version are sealed, and the "
                                            "file is rewritten without their card data in the "
                                            "clear"),
            std::string::npos);
  Reread(reversals, in_flight);
  ASSERT_EQ(in_flight.size(), 1u);
  EXPECT_EQ(in_flight[0].CardData.Track2, "4111111111111111=3012");
}

TEST_F(ReversalStoreTest, SealedEntriesWithoutTheirKeyStayInTheFileAndNothingIsRecorded) {
  TransactionList batch{DebitSale()};
  ASSERT_TRUE(Record(batch));
  const std::string file = ReadFile(kReversalStoreFileName);
  const std::string key = ReadFile(key_file_);
  std::filesystem::remove(key_file_);

  ReversalStore after_restart;
  TransactionList reversals;
  TransactionList in_flight;
  EXPECT_FALSE(after_restart.TakeOver(reversals, in_flight));
  TransactionList next{DebitSale("000043")};
  std::string failure;
  EXPECT_FALSE(after_restart.RecordInFlight(next, failure));
  EXPECT_EQ(failure,
            "Reversal store ReversalStore.dat cannot be opened: its key ReversalStore.key "
            "is missing");
  // No new key would open them: none is made, and the file stays as it was.
  EXPECT_FALSE(std::filesystem::exists(key_file_));
  EXPECT_EQ(ReadFile(kReversalStoreFileName), file);
  const std::string log = qvx::testing::FlushedLog();
  EXPECT_EQ(qvx::testing::Count(log, "holds 1 sealed entries, but its key " + key_file_ +
                                         " is missing: they stay in the file"),
            1u)
      << log;

  // With the key back the store takes its entries over.
  WriteFile(key_file_, key);
  ASSERT_EQ(chmod(key_file_.c_str(), 0600), 0);
  ASSERT_TRUE(after_restart.TakeOver(reversals, in_flight));
  ASSERT_EQ(in_flight.size(), 1u);
  EXPECT_EQ(in_flight[0].CardData.AcctNo, kAccount);
  EXPECT_TRUE(after_restart.RecordInFlight(next, failure));
}

TEST_F(ReversalStoreTest, ADamagedFileIsLoggedKeptAsideAndTheStoreGoesOn) {
  {
    JournalFile journal;
    ASSERT_EQ(journal.Open(dir_.File(kReversalStoreFileName)), JournalFile::OpenResult::kOk);
    std::vector<JournalFile::Change> changes{{JournalFile::Change::Kind::kPut, 0, "no fields"}};
    ASSERT_TRUE(journal.Apply(changes));
  }
  TransactionList batch{DebitSale()};
  ASSERT_TRUE(Record(batch));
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
                     " is damaged: 1 record fails its check; the file as it was is kept as " +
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
  std::string failure;
  EXPECT_TRUE(after_restart.RecordInFlight(next, failure));
  Reread(reversals, in_flight);
  ASSERT_EQ(in_flight.size(), 1u);
  EXPECT_EQ(in_flight[0].StoreKey, next[0].StoreKey);
}

// Damage found while the disk is full: the store stays readable where it is, and a start once
// there is space again finds every reversal owed, with the damaged file kept aside.
TEST_F(ReversalStoreTest, ADamagedStoreOpenedOnAFullDiskLosesNoReversal) {
  TransactionList batch{DebitSale("000001"), DebitSale("000002"), DebitSale("000003")};
  ASSERT_TRUE(Record(batch));
  Transaction reversal = batch[0];
  reversal.Type = TransactionType::kReversal;
  reversal.OriginalType = TransactionType::kDebitSale;
  reversal.ReversalAttempts = 1;
  ASSERT_TRUE(store_.StoreReversal(reversal, batch[0].StoreKey));
  TransactionList last{DebitSale("000004")};
  ASSERT_TRUE(Record(last));
  std::string file = ReadFile(kReversalStoreFileName);
  file[file.rfind("000004")] = '9';
  WriteFile(kReversalStoreFileName, file);
  const std::multiset<std::string> owed{"000001", "000002", "000003"};

  JournalFile::SetDiskFullForTesting(true);
  TransactionList reversals;
  TransactionList in_flight;
  Reread(reversals, in_flight);
  JournalFile::SetDiskFullForTesting(false);
  EXPECT_EQ(Stans(reversals), (std::multiset<std::string>{"000001"}));
  EXPECT_EQ(Stans(in_flight), (std::multiset<std::string>{"000002", "000003"}));
  EXPECT_EQ(ReadFile(kReversalStoreFileName), file);
  EXPECT_NE(qvx::testing::FlushedLog().find(
                "is damaged: 1 record fails its check; the new file cannot be written: No space "
                "left on device, so it stays as it is with its 3 entries"),
            std::string::npos);

  Reread(reversals, in_flight);
  TransactionList all = reversals;
  all.insert(all.end(), in_flight.begin(), in_flight.end());
  EXPECT_EQ(Stans(all), owed);
  EXPECT_EQ(ReadFile(std::string(kReversalStoreFileName) + ".damaged-20260304-100000"), file);
  EXPECT_EQ(ReadFile(kReversalStoreFileName).find("000004"), std::string::npos);
}

// Only the store's earlier version wrote card data in the clear: in a file of the current form
// such an entry is no entry of the store, whatever it claims.
TEST_F(ReversalStoreTest, CardDataInTheClearIsReadOnlyFromAFileOfAnEarlierVersion) {
  WriteFile(kReversalStoreFileName,
            "qvx journal 3\n" +
                JournalRecord(JournalPut(1, JournalEscaped(OlderEntry("Reversal", "999999")))));
  TransactionList reversals;
  TransactionList in_flight;
  ASSERT_TRUE(store_.TakeOver(reversals, in_flight));
  EXPECT_TRUE(reversals.empty());
  EXPECT_TRUE(in_flight.empty());
  EXPECT_NE(
      qvx::testing::FlushedLog().find(
          "Reversal store entry 1 cannot be read (its Card is missing); it stays in the file"),
      std::string::npos);

  // The same entry in a file of the earlier version is sealed as the file is read.
  WriteFile(kReversalStoreFileName,
            "qvx journal 2\n" + JournalRecord(JournalPut(1, OlderEntry("Reversal", "999999"))));
  ReversalStore after_upgrade;
  ASSERT_TRUE(after_upgrade.TakeOver(reversals, in_flight));
  ASSERT_EQ(reversals.size(), 1u);
  EXPECT_EQ(reversals[0].Stan, "999999");
  EXPECT_EQ(ReadFile(kReversalStoreFileName).find("4111111111111111"), std::string::npos);
}

}  // namespace
}  // namespace qvx

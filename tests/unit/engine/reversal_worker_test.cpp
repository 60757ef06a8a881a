#include "engine/reversal_worker.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/reversal_store.h"
#include "platform/clock.h"
#include "platform/worker_thread.h"
#include "shared/journal_file.h"
#include "shared/logger.h"
#include "shared/message_box.h"
#include "shared/settings.h"
#include "support/key_store.h"
#include "support/live_parameters.h"
#include "support/log_and_clock.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qvx {
namespace {

using qvx::testing::ScopedWorkingDirectory;
using qvx::testing::TempDir;

// The give-up line in the log prints this time as 03/04/2026 10:00:00, so a change here breaks
// that expectation.
platform::WallTime PinnedTime() { return qvx::testing::LocalWallTime(2026, 3, 4, 10); }

// The sale already carries a complete answer, and its state is kResponseReady. A reversal made
// from it must go back to kQueued, or the worker could take the sale's approval for the
// processor's answer to the reversal.
Transaction ApprovedSale() {
  Transaction sale;
  sale.Type = TransactionType::kSale;
  sale.TranCode = "Sale";
  sale.State = ProcessingState::kResponseReady;
  sale.Status = RequestStatus::kValid;
  sale.CardData.AcctNo = "4111111111111111";
  sale.CardData.Track2 = "4111111111111111=3012";
  sale.AmountData.Purchase = "1234";
  sale.AmountData.Authorize = "1234";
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

// The order of the members matters. dir_ comes first because the working directory and the key
// store are made from its path, and worker_ comes last so that it is destroyed before the folder
// it works in.
class ReversalWorkerTest : public ::testing::Test {
 protected:
  // Passes and pauses are cut to milliseconds. With a pause base of 1 the first retry waits 1 ms
  // instead of 1000, and the limit shrinks from 300000 ms to 300 in step.
  ReversalWorkerTest() : cwd_(dir_.path()) {
    MakeLogFolder();
    platform::SetClockForTesting(PinnedTime);
    ReverseWorker::SetPassIntervalForTesting(2);
    ReverseWorker::SetPauseBaseForTesting(1);
    GetTransactionQueue().Clear();
    GetReversalIntake().Clear();
  }
  ~ReversalWorkerTest() override {
    // The thread has to end before the tables, the clock and the settings are put back; otherwise
    // it could still work on them while they change.
    worker_.Stop();
    ReverseWorker::SetPassIntervalForTesting(0);
    // Zero puts the built-in base back. ReversalPauseTest has no fixture and expects a first pause
    // of 1000 ms, so a base left over from here would break it.
    ReverseWorker::SetPauseBaseForTesting(0);
    GetTransactionQueue().Clear();
    GetReversalIntake().Clear();
    GetLogger().FlushForTesting();
    platform::SetClockForTesting(nullptr);
    InstallSettings(saved_settings_);
  }

  // Changes one field in a copy of the current settings; the destructor installs the saved ones
  // again. Call it before the worker starts, so that the limit holds from the first pass.
  void UseMaxInFlight(int count) {
    Settings settings = CurrentSettings();
    settings.reversal_max_in_flight = count;
    InstallSettings(settings);
  }

  // The sale was not recorded as in flight, so its reversal has no earlier store entry to replace.
  static void QueueReversalOf(const std::string& stan) {
    Transaction sale = ApprovedSale();
    sale.Stan = stan;
    AddReversal(sale, "Reversible Transaction.");
  }

  // The reversals in the table, in its order.
  static TransactionList TableReversals() {
    TransactionList table;
    GetTransactionQueue().CopyAll(table);
    std::erase_if(
        table, [](const Transaction& record) { return record.Type != TransactionType::kReversal; });
    return table;
  }

  // Plays the host link: waits for a queued reversal in the table and copies it out.
  static bool WaitForQueuedReversal(Transaction& out) {
    // Returns the first queued reversal in table order and leaves it there. A second call finds
    // the same one again unless the test has changed its state in between, so call Finish or
    // FailOnTheLink before waiting for the next.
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

  // The record is passed by value: the caller's copy keeps its old state, while the table's record
  // with the same QueueId is overwritten.
  static void Finish(Transaction reversal, ProcessingState state) {
    reversal.State = state;
    GetTransactionQueue().Update(reversal.QueueId, reversal);
  }

  // A link failure, after the request left the server or before.
  static void FailOnTheLink(Transaction reversal, bool sent) {
    // RequestSent decides whether the try counts. After a failure with true the reversal comes
    // back with the next attempt number; with false it comes back with the same one.
    reversal.HostResult.LinkErrorText = sent ? "No answer" : "Connect failed";
    reversal.HostResult.RequestSent = sent;
    Finish(reversal, ProcessingState::kLinkFailed);
  }

  // What the store holds, as a restart would find it.
  static void Stored(TransactionList& reversals, TransactionList& in_flight) {
    // A store object hands out what earlier runs left only once, so each call builds a new one.
    // TakeOver replaces the contents of both lists, which lets a test pass the same lists again.
    ReversalStore().TakeOver(reversals, in_flight);
  }

  // An empty table does not mean that nothing is owed: a retry that waits out its pause is not in
  // the table.
  static bool WaitForEmptyTable() {
    return qvx::testing::WaitUntil([] { return GetTransactionQueue().Count() == 0; });
  }

  static std::string Log() { return qvx::testing::FlushedLog(); }

  // Collects the first capture group of each match, so a pattern needs a group even where a test
  // only counts, as in "(Completed) Reversal". Without one the strings would be empty.
  static std::vector<std::string> Matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> found;
    // The iterators keep a pointer to the expression, so it must be a named object that outlives
    // the loop.
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
      found.push_back(it->str(1));
    }
    return found;
  }

  TempDir dir_;
  ScopedWorkingDirectory cwd_;
  qvx::testing::ScopedKeyStore key_store_{dir_.File("keys")};
  // Taken while the fixture is built, before a test can install settings of its own.
  Settings saved_settings_ = CurrentSettings();
  ReverseWorker worker_;
};

TEST_F(ReversalWorkerTest, AddReversalQueuesTheReversalOfTheTransactionInPlaceOfItsRecord) {
  TransactionList sent{ApprovedSale()};
  std::string failure;
  ASSERT_TRUE(GetReversalStore().RecordInFlight(sent, failure));
  // RecordInFlight writes the StoreKey into the list's element, so the sale is copied after the
  // call. A copy made earlier would not carry the key by which the reversal replaces the entry.
  Transaction sale = sent[0];
  AddReversal(sale, "UndeliverableToClient");
  // The sale no longer owns a record: settling it leaves the reversal's alone.
  EXPECT_EQ(sale.StoreKey, 0u);
  ASSERT_EQ(GetReversalIntake().Count(), 1u);
  TransactionList intake;
  GetReversalIntake().CopyAll(intake);
  Transaction reversal = intake[0];
  // On disk before AddReversal returned, in place of the sale's in-flight entry.
  TransactionList stored;
  TransactionList in_flight;
  Stored(stored, in_flight);
  EXPECT_TRUE(in_flight.empty());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].StoreKey, reversal.StoreKey);
  EXPECT_EQ(stored[0].ReversalAttempts, 1);
  EXPECT_EQ(reversal.State, ProcessingState::kQueued);
  EXPECT_EQ(reversal.Status, RequestStatus::kValid);

  // The processor gets the reversal of the sale, from memory or from the disk: code 30 with the
  // sale's trace number, its card and amount.
  qvx::testing::SetLiveParameters({});
  // std::ref makes the loop work on the two records themselves. A plain braced list would hold
  // constant copies, to which a non-const reference cannot bind.
  for (Transaction& queued : {std::ref(reversal), std::ref(stored[0])}) {
    ASSERT_TRUE(queued.BuildHostRequest());
    const std::string& message = queued.HostResult.HostRequest;
    // The last field read starts at 90 and is 12 long, so it ends at 102. The check comes first
    // because substr throws when its start lies beyond the end.
    ASSERT_GT(message.size(), 102u);
    EXPECT_EQ(message.substr(8, 12), "N0N030000042");
    // The 37 places from 53 hold the 21 characters of Track2 and 16 times 'M', which brings the
    // next field to place 90.
    EXPECT_EQ(message.substr(53, 37), std::string("4111111111111111=3012") + std::string(16, 'M'));
    EXPECT_EQ(message.substr(90, 12), "C0001234dIAl");
  }

  // A reversal of a reversal keeps the first reversed type and counts on.
  AddReversal(reversal, "PreviousReversalFailed");
  // The worker is not running, so the first reversal still stands in the intake and the new one is
  // second.
  GetReversalIntake().CopyAll(intake);
  ASSERT_EQ(intake.size(), 2u);
  EXPECT_EQ(intake[1].OriginalType, TransactionType::kSale);
  EXPECT_EQ(intake[1].ReversalAttempts, 2);

  struct Case {
    const char* account;
    const char* logged;
  };
  // The log shows at most the first four characters of the account, so 4111111111111111 becomes
  // "4111...". An account of two characters or none must be printed as it is, without reading past
  // its end.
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
  Transaction sale = ApprovedSale();
  AddReversal(sale, "Reversible Transaction.");
  // Queued while the worker is stopped: it waits in the intake.
  EXPECT_EQ(GetReversalIntake().Count(), 1u);
  EXPECT_EQ(GetTransactionQueue().Count(), 0u);

  // The reversal is now both in the intake and in the store that Start reads. The list of attempts
  // below, with each number once, shows that it is not taken up twice.
  ASSERT_TRUE(worker_.Start());
  for (int attempt = 1; attempt <= kMaxReversalAttempts; ++attempt) {
    Transaction reversal;
    ASSERT_TRUE(WaitForQueuedReversal(reversal)) << attempt;
    EXPECT_EQ(reversal.ReversalAttempts, attempt);
    EXPECT_EQ(reversal.OriginalType, TransactionType::kSale);
    // The request counts as sent, so the next round must find the attempt number raised by one.
    // After the tenth failure nothing comes back.
    FailOnTheLink(reversal, true);
  }
  ASSERT_TRUE(WaitForEmptyTable());
  worker_.Stop();
  EXPECT_EQ(GetTransactionQueue().Count(), 0u);
  EXPECT_EQ(GetReversalIntake().Count(), 0u);
  TransactionList stored;
  TransactionList in_flight;
  Stored(stored, in_flight);
  // Giving up removes the entry from the disk as well; otherwise the next start would resume a
  // reversal that the operator was told to settle by hand.
  EXPECT_TRUE(stored.empty());

  std::string log = Log();
  // Ten lines come from one call in the test and nine retries. The tenth failure adds none.
  std::vector<std::string> attempts = Matches(log, R"(Adding Reversal \(Attempt# (\d+)\))");
  EXPECT_EQ(attempts,
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  EXPECT_EQ(Matches(log, R"((Completed) Reversal)").size(), 0u);
  // Each failed attempt leaves its error answer in the log.
  EXPECT_EQ(Matches(log, R"(<UserTraceData>(lane 3)</UserTraceData>)").size(), 10u);
  // The operator learns what to settle by hand, without the whole account number.
  EXPECT_NE(log.find("Giving up Reversal (after Attempt# 10) for this Transaction "
                     "Acct:XXXXXXXXXXXX1111 PurchAmt:1234 AuthAmt:1234 Stan:000042 "
                     "Date:03/04/2026 10:00:00 -- settle it with Vellmark by hand\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("4111111111111111"), std::string::npos);
}

TEST_F(ReversalWorkerTest, AProcessorAnswerCompletesTheReversalEvenWhenDeclined) {
  ASSERT_TRUE(worker_.Start());
  Transaction sale = ApprovedSale();
  AddReversal(sale, "of specific error from service.");
  Transaction reversal;
  ASSERT_TRUE(WaitForQueuedReversal(reversal));
  // The text is a refusal, yet the reversal ends here: what counts is the state kResponseReady,
  // which says that the processor has answered. Exactly one "Adding" line below shows that no
  // retry followed.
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
  TransactionList stored;
  TransactionList in_flight;
  Stored(stored, in_flight);
  EXPECT_TRUE(stored.empty());
}

TEST(ReversalPauseTest, DoublesFromOneSecondUpToFiveMinutes) {
  // The pause is 1000 ms doubled for each further failure: the ninth gives 1000 * 256 = 256000,
  // and the tenth would give 512000 and is held at 300000.
  const std::vector<uint32_t> expected{1000,  2000,   4000,   8000,   16000, 32000,
                                       64000, 128000, 256000, 300000, 300000};
  std::vector<uint32_t> pauses;
  for (int failed = 1; failed <= 11; ++failed) pauses.push_back(ReversalPauseMs(failed));
  EXPECT_EQ(pauses, expected);
  // Doubling 999 times would not fit in 32 bits, so the limit must also hold where the plain
  // calculation would overflow.
  EXPECT_EQ(ReversalPauseMs(1000), 300000u);
}

TEST_F(ReversalWorkerTest, TriesThatNeverLeftTheServerDoNotCountAndTheirPausesGrowToTheLimit) {
  // A millisecond stands for a second.
  ASSERT_TRUE(worker_.Start());
  Transaction sale = ApprovedSale();
  AddReversal(sale, "Reversible Transaction.");
  using Clock = std::chrono::steady_clock;
  // Twelve failures cover the nine doubling pauses from 1 to 256 ms and three at the limit of 300
  // ms, about 1.4 seconds of waiting in all. Each of the three kinds of failure below occurs four
  // times.
  constexpr int kFailures = 12;
  std::vector<uint32_t> waited;
  for (int failure = 1; failure <= kFailures; ++failure) {
    Transaction reversal;
    ASSERT_TRUE(WaitForQueuedReversal(reversal)) << failure;
    EXPECT_EQ(reversal.ReversalAttempts, 1);
    // Read before the outcome is written, so the measured time includes the whole pause and can
    // only come out longer.
    const Clock::time_point failed = Clock::now();
    switch (failure % 3) {
      case 0:
        FailOnTheLink(reversal, false);
        break;
      case 1:
        Finish(reversal, ProcessingState::kCancelled);
        break;
      default:
        reversal.ResultCode = 4027;
        Finish(reversal, ProcessingState::kNotStarted);
        break;
    }
    Transaction next;
    ASSERT_TRUE(WaitForQueuedReversal(next)) << failure;
    waited.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - failed).count()));
    // Only the last retry is answered here. An earlier one stays queued, and the wait at the top
    // of the next round finds the same record again.
    if (failure == kFailures) Finish(next, ProcessingState::kResponseReady);
  }
  ASSERT_TRUE(WaitForEmptyTable());
  worker_.Stop();
  // The tick of the pause may begin up to a millisecond before the test's clock.
  for (int failure = 1; failure <= kFailures; ++failure) {
    // Only a lower bound is checked, since a busy machine may stretch a pause. The entry for
    // failure n stands at index n - 1.
    EXPECT_GE(waited[failure - 1] + 1, ReversalPauseMs(failure)) << failure;
  }
  EXPECT_EQ(ReversalPauseMs(kFailures), 300u);

  std::string log = Log();
  // Thirteen lines, the first from the test and one for each failure, all with attempt 1 because
  // no request had left the server.
  EXPECT_EQ(Matches(log, R"(Adding Reversal \(Attempt# (\d+)\))"),
            std::vector<std::string>(kFailures + 1, "1"));
  EXPECT_NE(log.find("Completed Reversal (on Attempt# 1)"), std::string::npos);
  EXPECT_NE(log.find("User Abort."), std::string::npos);
  EXPECT_NE(log.find("Zentrix is Being Requested to ShutDown"), std::string::npos);
}

TEST_F(ReversalWorkerTest, AProcessorThatAnswersAgainAfterAMinuteStillGetsTheReversal) {
  // Five milliseconds stand for a second; the processor takes the reversal's requests but sends
  // no answer for the first minute.
  ReverseWorker::SetPauseBaseForTesting(5);
  const auto minute = std::chrono::milliseconds(5 * 60);
  ASSERT_TRUE(worker_.Start());
  Transaction sale = ApprovedSale();
  AddReversal(sale, "Reversible Transaction.");
  Transaction reversal;
  ASSERT_TRUE(WaitForQueuedReversal(reversal));
  // Six pauses of 5, 10, 20, 40, 80 and 160 ms make 315 ms, more than the 300 that stand for the
  // minute. The processor is therefore back by about the seventh attempt, within the ten allowed.
  const auto back = std::chrono::steady_clock::now() + minute;
  while (std::chrono::steady_clock::now() < back) {
    FailOnTheLink(reversal, true);
    ASSERT_TRUE(WaitForQueuedReversal(reversal));
  }
  Finish(reversal, ProcessingState::kResponseReady);
  ASSERT_TRUE(WaitForEmptyTable());
  worker_.Stop();

  std::string log = Log();
  std::vector<std::string> completed = Matches(log, R"(Completed Reversal \(on Attempt# (\d+)\))");
  ASSERT_EQ(completed.size(), 1u) << log;
  EXPECT_GT(std::stoi(completed[0]), 1);
  EXPECT_LE(std::stoi(completed[0]), kMaxReversalAttempts);
  EXPECT_EQ(log.find("Giving up"), std::string::npos);
}

TEST_F(ReversalWorkerTest, AReversalThatCannotBeStoredLeavesTheTransactionsRecordOnDisk) {
  JournalFile::SetReserveForTesting(1);
  TransactionList sent{ApprovedSale()};
  std::string failure;
  ASSERT_TRUE(GetReversalStore().RecordInFlight(sent, failure));
  Transaction sale = sent[0];
  JournalFile::SetDiskFullForTesting(true);
  AddReversal(sale, "Reversible Transaction.");
  // The sale's later settle passes over its entry, which is all the disk knows of the sale.
  GetReversalStore().Settle({sale.StoreKey});
  JournalFile::SetDiskFullForTesting(false);
  JournalFile::SetReserveForTesting(0);
  EXPECT_NE(Log().find("cannot be written: No space left on device (28) -- the reversal is kept "
                       "in memory only"),
            std::string::npos);
  TransactionList stored;
  TransactionList in_flight;
  Stored(stored, in_flight);
  ASSERT_EQ(in_flight.size(), 1u);
  EXPECT_EQ(in_flight[0].Stan, "000042");

  // The reversal in memory owns that entry: once the processor has it, the entry goes.
  ASSERT_TRUE(worker_.Start());
  Transaction reversal;
  ASSERT_TRUE(WaitForQueuedReversal(reversal));
  Finish(reversal, ProcessingState::kResponseReady);
  ASSERT_TRUE(WaitForEmptyTable());
  worker_.Stop();
  Stored(stored, in_flight);
  EXPECT_TRUE(in_flight.empty());
  EXPECT_TRUE(stored.empty());
}

TEST_F(ReversalWorkerTest, StartTakesUpStoredReversalsAndReversesWhatWasInFlight) {
  // What an earlier run left in the store: a reversal on its third attempt and a sale that was
  // in flight when it stopped.
  {
    // This store has its own scope, so it is gone before the worker starts and reads the file as a
    // new run would.
    ReversalStore earlier_run;
    Transaction stored = ApprovedSale();
    stored.Type = TransactionType::kReversal;
    stored.OriginalType = TransactionType::kSale;
    stored.TranCode = "Reversal";
    stored.ReversalAttempts = 3;
    stored.Stan = "000007";
    // Key 0 says that there is no in-flight entry to replace.
    ASSERT_TRUE(earlier_run.StoreReversal(stored, 0));
    TransactionList sent{ApprovedSale()};
    std::string failure;
    ASSERT_TRUE(earlier_run.RecordInFlight(sent, failure));
  }
  ASSERT_TRUE(worker_.Start());
  // The stored reversal is expected before the one made from the in-flight sale. Each is answered
  // before the next wait, which would otherwise return the first one again.
  for (const char* stan : {"000007", "000042"}) {
    Transaction reversal;
    ASSERT_TRUE(WaitForQueuedReversal(reversal));
    EXPECT_EQ(reversal.Stan, stan);
    EXPECT_EQ(reversal.OriginalType, TransactionType::kSale);
    // A resumed reversal repeats the attempt it was stored with, so it stays at 3 and does not go
    // to 4. The reversal of the in-flight sale is new and starts at 1.
    EXPECT_EQ(reversal.ReversalAttempts, reversal.Stan == "000007" ? 3 : 1);
    EXPECT_EQ(reversal.CardData.Track2, ApprovedSale().CardData.Track2);
    Finish(reversal, ProcessingState::kResponseReady);
  }
  ASSERT_TRUE(WaitForEmptyTable());
  worker_.Stop();

  std::string log = Log();
  EXPECT_NE(log.find("Resuming Reversal (Attempt# 3) for this Transaction Acct:4111... "
                     "PurchAmt:1234 -- from the reversal store"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Adding Reversal (Attempt# 1) for this Transaction Acct:4111... "
                     "PurchAmt:1234 -- because InFlightAtStartUp"),
            std::string::npos)
      << log;
  EXPECT_EQ(Matches(log, R"((Completed) Reversal)").size(), 2u);
  TransactionList stored;
  TransactionList in_flight;
  Stored(stored, in_flight);
  EXPECT_TRUE(stored.empty());
  EXPECT_TRUE(in_flight.empty());
}

TEST_F(ReversalWorkerTest, AStopLeavesTheReversalsStoredForTheNextStart) {
  // With this base the first pause lasts a minute, so the worker is sure to be stopped in the
  // middle of it.
  ReverseWorker::SetPauseBaseForTesting(60000);
  ASSERT_TRUE(worker_.Start());
  Transaction sale = ApprovedSale();
  AddReversal(sale, "Reversible Transaction.");
  Transaction first;
  ASSERT_TRUE(WaitForQueuedReversal(first));
  // The next attempt waits out its pause when the worker stops.
  FailOnTheLink(first, true);
  ASSERT_TRUE(WaitForEmptyTable());
  worker_.Stop();
  TransactionList stored;
  TransactionList in_flight;
  Stored(stored, in_flight);
  ASSERT_EQ(stored.size(), 1u);
  // Attempt 2 is on disk before its pause is over, so a stop during the pause loses neither the
  // reversal nor its count.
  EXPECT_EQ(stored[0].ReversalAttempts, 2);

  // Started again, it sends the stored attempt once, without waiting out the rest of the pause.
  ASSERT_TRUE(worker_.Start());
  Transaction second;
  ASSERT_TRUE(WaitForQueuedReversal(second));
  EXPECT_EQ(second.ReversalAttempts, 2);
  Finish(second, ProcessingState::kResponseReady);
  ASSERT_TRUE(WaitForEmptyTable());
  worker_.Stop();
  // The copy that waited in memory and the stored one are the same reversal. An empty intake and a
  // single "Completed" line show that it was sent once.
  EXPECT_EQ(GetReversalIntake().Count(), 0u);
  EXPECT_EQ(Matches(Log(), R"((Completed) Reversal)").size(), 1u);
}

TEST_F(ReversalWorkerTest, NoMoreThanMaxInFlightAreInTheTableAndARetryThatIsDueKeepsItsTurn) {
  UseMaxInFlight(1);
  QueueReversalOf("000001");
  QueueReversalOf("000002");
  ASSERT_TRUE(worker_.Start());
  // Plays the host link: the next reversal to enter the table, as "Stan/attempt", while it
  // watches that the table never holds more than one.
  size_t most_in_table = 0;
  std::vector<std::string> entered;
  Transaction reversal;
  // The size is noted at every poll, also when the wait goes on, so a moment with two reversals is
  // caught. A record that is no longer queued is the one just finished, which the worker has yet
  // to collect.
  auto next = [&] {
    const bool found = qvx::testing::WaitUntil([&] {
      TransactionList table = TableReversals();
      most_in_table = std::max(most_in_table, table.size());
      if (table.empty() || table[0].State != ProcessingState::kQueued) return false;
      reversal = table[0];
      return true;
    });
    if (found) entered.push_back(reversal.Stan + "/" + std::to_string(reversal.ReversalAttempts));
    return found;
  };
  ASSERT_TRUE(next());
  FailOnTheLink(reversal, true);
  const auto failed = std::chrono::steady_clock::now();
  // The second one waited before the retry did: it goes first.
  ASSERT_TRUE(next());
  // The retry's pause is over before the third one comes: the retry goes before it.
  ASSERT_TRUE(qvx::testing::WaitUntil([&] {
    // ReversalPauseMs(1) is 1 with the fixture's base, so this waits until 2 ms after the failure.
    return std::chrono::steady_clock::now() - failed >=
           std::chrono::milliseconds(ReversalPauseMs(1) + 1);
  }));
  QueueReversalOf("000003");
  // The first round answers 000002/1 and waits for 000001/2; the second answers that and waits for
  // 000003/1, which is answered after the loop.
  for (int answered = 0; answered < 2; ++answered) {
    Finish(reversal, ProcessingState::kResponseReady);
    ASSERT_TRUE(next());
  }
  Finish(reversal, ProcessingState::kResponseReady);
  ASSERT_TRUE(WaitForEmptyTable());
  worker_.Stop();
  EXPECT_EQ(entered, (std::vector<std::string>{"000001/1", "000002/1", "000001/2", "000003/1"}));
  EXPECT_EQ(most_in_table, 1u);
  // Four entries into the table make three completions, because 000001/1 failed on the link.
  EXPECT_EQ(Matches(Log(), R"((Completed) Reversal)").size(), 3u);
}

TEST_F(ReversalWorkerTest, AStartTakesUpTheReversalsThatTheLastRunLeftInTheTable) {
  ASSERT_TRUE(worker_.Start());
  for (const char* stan : {"000001", "000002", "000003"}) QueueReversalOf(stan);
  TransactionList left;
  // All three must stand in the table together, so the settings in force must allow at least three
  // in flight.
  ASSERT_TRUE(qvx::testing::WaitUntil([&] {
    left = TableReversals();
    return left.size() == 3;
  }));
  // The interfaces stop: the worker first, then the link, which answers one of them meanwhile
  // and leaves one with the dial line. The start of the interfaces keeps the reversals.
  worker_.Stop();
  // The worker is stopped, so these states stay in the table until the next Start looks at them.
  // left[0] is not touched and is still queued.
  Finish(left[1], ProcessingState::kResponseReady);
  Finish(left[2], ProcessingState::kWaitingForDial);
  ASSERT_TRUE(worker_.Start());
  // The answered one is completed; the other two go to the link (again).
  ASSERT_TRUE(qvx::testing::WaitUntil([] {
    TransactionList table = TableReversals();
    return table.size() == 2 && table[0].State == ProcessingState::kQueued &&
           table[1].State == ProcessingState::kQueued;
  }));
  TransactionList queued = TableReversals();
  EXPECT_EQ(queued[0].Stan, "000001");
  EXPECT_EQ(queued[1].Stan, "000003");
  for (const Transaction& reversal : queued) Finish(reversal, ProcessingState::kResponseReady);
  ASSERT_TRUE(WaitForEmptyTable());
  worker_.Stop();
  // All three complete on attempt 1: taking up what was left in the table does not count as a new
  // attempt.
  EXPECT_EQ(Matches(Log(), R"(Completed Reversal \(on Attempt# (1)\))").size(), 3u);
  TransactionList stored;
  TransactionList in_flight;
  Stored(stored, in_flight);
  EXPECT_TRUE(stored.empty());
}

// A store that cannot record would refuse every sale: the worker does not start on it, and its
// message box says why and what to do.
TEST_F(ReversalWorkerTest, AStoreWhoseKeyIsMissingKeepsTheWorkerFromStarting) {
  TransactionList sent{ApprovedSale()};
  std::string failure;
  ASSERT_TRUE(GetReversalStore().RecordInFlight(sent, failure));
  // As after a restart: the store opens its file afresh, and finds its key gone.
  TempDir elsewhere;
  {
    ScopedWorkingDirectory away(elsewhere.path());
    ASSERT_TRUE(GetReversalStore().Open());
  }
  const std::string key_file = dir_.File("keys/ReversalStore.key");
  const std::string key = qvx::testing::ReadFile(key_file);
  ASSERT_TRUE(std::filesystem::remove(key_file));

  std::vector<std::string> boxes;
  SetMessageBoxFunction([&](const std::string& text) { boxes.push_back(text); });
  EXPECT_FALSE(worker_.Start());
  SetMessageBoxFunction(nullptr);
  EXPECT_FALSE(worker_.IsRunning());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Reversal store " + dir_.File(kReversalStoreFileName) +
                          " holds 1 sealed entries, but its key " + key_file +
                          " is missing: they stay in the file, and no transaction that needs a "
                          "record in the store is sent until the key is put back, or the store is "
                          "moved aside and its reversals are settled by hand");

  // With the key back it starts, and the sale in flight is reversed.
  qvx::testing::WriteFile(key_file, key);
  ASSERT_EQ(chmod(key_file.c_str(), 0600), 0);
  ASSERT_TRUE(worker_.Start());
  Transaction reversal;
  ASSERT_TRUE(WaitForQueuedReversal(reversal));
  EXPECT_EQ(reversal.Stan, "000042");
}

TEST_F(ReversalWorkerTest, StopWithoutAThreadReturnsAtOnceAndStartCanFail) {
  // A worker of its own that was never started, so Stop has no thread to wait for. The second call
  // shows that stopping again does no harm.
  ReverseWorker idle;
  EXPECT_TRUE(idle.Stop());
  EXPECT_TRUE(idle.Stop());

  // The store's own start (and the log's) makes no thread of the worker fail.
  ASSERT_TRUE(GetReversalStore().Open());
  std::vector<std::string> boxes;
  SetMessageBoxFunction([&](const std::string& text) { boxes.push_back(text); });
  // Makes one thread creation fail. The later Start calls succeed without a reset.
  platform::FailThreadCreationForTesting(1);
  EXPECT_FALSE(idle.Start());
  // The function holds a reference to the local boxes, so it must be taken out before that goes
  // out of scope.
  SetMessageBoxFunction(nullptr);
  EXPECT_EQ(boxes, (std::vector<std::string>{
                       "The ReverseWorker thread could NOT be started.\r\nThis error is FATAL!"}));
  // A failed Start leaves the worker as if it had not been started: Stop still returns true, and
  // it can be started again.
  EXPECT_TRUE(idle.Stop());

  // It starts again after a stop.
  EXPECT_TRUE(idle.Start());
  EXPECT_TRUE(idle.Stop());
  EXPECT_TRUE(idle.Start());
  EXPECT_TRUE(idle.Stop());
}

}  // namespace
}  // namespace qvx

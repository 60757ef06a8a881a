#include "link/host_interface.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/return_codes.h"
#include "engine/reversal_store.h"
#include "engine/reversal_worker.h"
#include "link/host_endpoints.h"
#include "link/host_ip_exchange.h"
#include "platform/event.h"
#include "platform/link_events.h"
#include "platform/message_pump.h"
#include "platform/window_message_sink.h"
#include "platform/worker_thread.h"
#include "processor_fixture.h"
#include "sale_record.h"
#include "shared/journal_file.h"
#include "shared/message_box.h"
#include "shared/settings.h"
#include "shared/stan_counter.h"
#include "shared/window_messages.h"
#include "support/processor_settings.h"
#include "support/reserved_port.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qvx {
namespace {

using testing::ProcessorFixture;
using testing::ReservedPort;
using testing::SetLiveParameters;
using testing::UseProcessorEndpoints;

constexpr auto kStep = std::chrono::milliseconds(5);

// Stands in for the dial backup thread: takes records waiting for the dial line and leaves each
// in the next state of its script (the last one repeats).
class DialDouble {
 public:
  // The script needs at least one state, since Run indexes its last element. The thread is started
  // in the body, when all members it uses exist.
  explicit DialDouble(std::vector<ProcessingState> outcomes) : outcomes_(std::move(outcomes)) {
    thread_ = std::thread([this] { Run(); });
  }
  // The thread uses the members, so it is joined before they go. In a test this happens ahead of
  // the fixture's TearDown, while the queue is still in use.
  ~DialDouble() {
    stop_ = true;
    thread_.join();
  }

  // Atomic, so a test can read it while the thread is running; the list of records needs the lock
  // instead.
  int handled() const { return handled_; }
  // The records as the double found them.
  std::vector<Transaction> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void Run() {
    while (!stop_) {
      TransactionList copy;
      // Works on a snapshot and writes changed records back by their id, so the table is not held
      // while a record is handled.
      GetTransactionQueue().CopyAll(copy);
      for (Transaction& record : copy) {
        if (record.State != ProcessingState::kWaitingForDial) continue;
        {
          std::lock_guard lock(mutex_);
          // Copied before the changes below, so a test sees exactly what the interface handed
          // over.
          seen_.push_back(record);
        }
        // Stays on the last state when the script is used up: with one state, the second record
        // gets min(1, 0) = 0 again.
        size_t step = std::min<size_t>(handled_, outcomes_.size() - 1);
        record.State = outcomes_[step];
        // Both fields are filled on each attempt, so that anything carried over into a second
        // attempt can be recognised.
        record.HostResult.LinkErrorText = "dial failed";
        record.HostResult.HostReply = "reply";
        ++handled_;
        GetTransactionQueue().Update(record.QueueId, record);
      }
      std::this_thread::sleep_for(kStep);
    }
  }

  std::vector<ProcessingState> outcomes_;
  std::atomic<bool> stop_{false};
  std::atomic<int> handled_{0};
  std::mutex mutex_;
  std::vector<Transaction> seen_;
  std::thread thread_;
};

class HostInterfaceTest : public ProcessorFixture {
 protected:
  void SetUp() override {
    ProcessorFixture::SetUp();
    // Both endpoints lead to the same peer, so switching after a failure makes no difference
    // unless a test installs other ports.
    UseProcessorEndpoints(peer_.port(), peer_.port());
    UseParameters({});
    GetTransactionQueue().Clear();
    GetReversalIntake().Clear();
    platform::SetWindowMessageSink([this](uint32_t message, uintptr_t wparam, intptr_t) {
      // The sink is called from the interface's threads while the test may be reading, hence the
      // lock.
      std::lock_guard lock(messages_mutex_);
      messages_.emplace_back(message, wparam);
    });
    SetMessageBoxFunction([this](const std::string& text) { boxes_.push_back(text); });
  }

  void TearDown() override {
    // Comes first: the hooks below capture this fixture, and running threads could still call them
    // or touch the queue.
    interface_.Stop();
    HostInterface::SetStopWaitForTesting(0);
    platform::DialLineUpEvent().Reset();
    platform::HostShutdownEvent().Reset();
    platform::SetWindowMessageSink(nullptr);
    SetMessageBoxFunction(nullptr);
    GetTransactionQueue().Clear();
    GetReversalIntake().Clear();
    ProcessorFixture::TearDown();
  }

  // VERIFY SSL CERTIFICATE "Y" and a 3 s connect time-out, then `values`.
  static void UseParameters(std::map<int, std::string> values) {
    // emplace leaves an existing key alone, so a test can pass its own value for either of these.
    values.emplace(kParamVerifySslCertificate, "Y");
    values.emplace(kParamIpConnectTimeout, "3");
    SetLiveParameters(values);
  }

  static Transaction Sale(const std::string& requester) { return testing::SaleRecord(requester); }

  // An abort names only the terminal; it carries no reference to a particular request.
  static Transaction Abort(const std::string& requester) {
    Transaction abort;
    abort.Status = RequestStatus::kAbort;
    abort.State = ProcessingState::kQueued;
    abort.Requester = requester;
    return abort;
  }

  static int32_t Queue(Transaction transaction) {
    GetTransactionQueue().Add(transaction);
    // Add has filled in the id of this local copy, which is how the test finds the record again.
    return transaction.QueueId;
  }

  // The record once it has reached `state`, or as it stands after 20 s.
  static Transaction WaitForState(int32_t id, ProcessingState state) {
    Transaction record;
    // A time-out is not reported here; callers compare the state of the returned record
    // themselves.
    testing::WaitUntil(
        [&] { return GetTransactionQueue().FindCopy(id, record) && record.State == state; });
    return record;
  }

  static std::vector<Transaction> Reversals() {
    TransactionList intake;
    GetReversalIntake().CopyAll(intake);
    return intake;
  }

  // The trace numbers of the store's entries in flight and of its reversals, as a restart would
  // find them.
  static std::vector<std::string> StoredStans(bool in_flight) {
    TransactionList reversals;
    TransactionList sent;
    // A store object of its own, separate from the one the interface uses through
    // GetReversalStore(), so nothing held in that one's memory affects the answer.
    ReversalStore().TakeOver(reversals, sent);
    std::vector<std::string> stans;
    for (const Transaction& record : in_flight ? sent : reversals) stans.push_back(record.Stan);
    return stans;
  }

  std::vector<std::pair<uint32_t, uintptr_t>> Messages() {
    std::lock_guard lock(messages_mutex_);
    return messages_;
  }

  // Destroyed after the members below it, which the message sink writes to, so it has to be
  // stopped in TearDown and not left to its destructor.
  HostInterface interface_;
  std::vector<std::string> boxes_;
  std::mutex messages_mutex_;
  std::vector<std::pair<uint32_t, uintptr_t>> messages_;
};

using Message = std::pair<uint32_t, uintptr_t>;

TEST_F(HostInterfaceTest, StartTestsTheConnectionAndAnApprovedSaleBecomesReady) {
  peer_.SetControl({"reply=answer src:00 urc:A auth:AB1234 ref:000777"});
  ASSERT_TRUE(interface_.Start()) << interface_.GetLastErrorText();
  EXPECT_FALSE(platform::HostShutdownEvent().IsSet());
  EXPECT_EQ(interface_.GetLastErrorText(), "Success");
  int32_t id = Queue(Sale("LANE1"));
  Transaction sale = WaitForState(id, ProcessingState::kResponseReady);
  // Fatal, because the checks that follow mean nothing for a record that never got its answer.
  ASSERT_EQ(sale.State, ProcessingState::kResponseReady);
  EXPECT_TRUE(sale.HostResult.Approved);
  EXPECT_EQ(sale.HostResult.AuthCode, "AB1234");
  EXPECT_EQ(sale.HostResult.RefNo, "000777");
  EXPECT_EQ(sale.Stan.size(), 6u);
  // One pair for the sale only; the connection test at start-up posts no message.
  EXPECT_EQ(Messages(), (std::vector<Message>{{WM_HOST_SENDING, kHostTrafficCodeIp},
                                              {WM_HOST_RECEIVED, kHostTrafficCodeIp}}));
  auto log = peer_.WaitForReceived(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].request);  // the start-up test
  EXPECT_TRUE(log[0].notified);
  EXPECT_TRUE(log[1].request);
  // The record keeps the request with its placeholders; they are filled in for the route only when
  // it is sent.
  EXPECT_EQ(log[1].message, FillIpPlaceholders(sale.HostResult.HostRequest));
  EXPECT_EQ(log[1].message.find("dial"), std::string::npos);
  std::string text = LogText();
  EXPECT_NE(text.find("SENDING to VellmarkData -> [{Truncated}] for LANE1"), std::string::npos);
  EXPECT_NE(text.find("RESPONSE from VellmarkData ->[R00"), std::string::npos);
  EXPECT_TRUE(Reversals().empty());
  // An approval stays recorded as in flight until the terminal has it.
  EXPECT_EQ(StoredStans(true), std::vector<std::string>{sale.Stan});
  EXPECT_NE(sale.StoreKey, 0u);

  interface_.Stop();
  // The event stays set after a stop, so the next Start has to clear it before any work is
  // accepted.
  EXPECT_TRUE(platform::HostShutdownEvent().IsSet());
  ASSERT_TRUE(interface_.Start()) << "the interface starts again after a stop";
}

TEST_F(HostInterfaceTest, StartFailsWhenTheProcessorCannotBeReached) {
  // Holds a port on which connections are refused, so the failure is immediate and its reason is
  // known.
  ReservedPort refusing;
  const int port = refusing.port();
  // The secondary works, yet Start must fail: it tests only the endpoint that is active.
  UseProcessorEndpoints(port, peer_.port());
  EXPECT_FALSE(interface_.Start());
  // The fixed text, then where the connection went and why it failed; in the box and the log.
  const std::string text =
      "Failed to Connect to Vellmark! Socket Error Trying to Connect Error 3006 Host localhost:" +
      std::to_string(port) + ": Connection refused";
  EXPECT_EQ(interface_.GetLastErrorText(), text);
  EXPECT_EQ(boxes_, std::vector<std::string>{text});
  EXPECT_NE(LogText().find(text), std::string::npos);
  // The failed endpoint was reported: the secondary serves next.
  EXPECT_EQ(GetHostEndpoints().GetCurrent().GetPort(), std::to_string(peer_.port()));
  // Stop has to be accepted after a failed start, and twice in a row.
  interface_.Stop();
  interface_.Stop();
}

TEST_F(HostInterfaceTest, StartWithoutConnectingLeavesTheFirstConnectionToTheFirstSale) {
  UseParameters({{kParamNoConnectOnStartup, "Y"}});
  ASSERT_TRUE(interface_.Start());
  int32_t id = Queue(Sale("LANE1"));
  Transaction sale = WaitForState(id, ProcessingState::kResponseReady);
  EXPECT_EQ(sale.State, ProcessingState::kResponseReady) << sale.HostResult.LinkErrorText;
  auto log = peer_.WaitForReceived(1);
  // The start-up test would have added an entry of its own in front of the sale.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].request);
}

TEST_F(HostInterfaceTest, DeclineAndReversalRequestAreReadyAndOnlyTheRequestIsReversed) {
  // One step for each sale. The first sale is waited for before the second is queued, so the steps
  // cannot be mixed up.
  peer_.SetControl({"reply=answer src:B7 urc:F", "reply=answer src:A0 urc:B"});
  UseParameters({{kParamNoConnectOnStartup, "Y"}});
  ASSERT_TRUE(interface_.Start());
  Transaction declined = WaitForState(Queue(Sale("LANE1")), ProcessingState::kResponseReady);
  EXPECT_FALSE(declined.HostResult.Approved);
  EXPECT_EQ(declined.HostResult.TextResponse, "Bank decision: insufficient funds SRC=B7 URC=F");
  EXPECT_TRUE(Reversals().empty());

  Transaction asked = WaitForState(Queue(Sale("LANE1")), ProcessingState::kResponseReady);
  EXPECT_EQ(asked.HostResult.TextResponse, "Communications error SRC=A0 URC=B");
  std::vector<Transaction> reversals = Reversals();
  ASSERT_EQ(reversals.size(), 1u);
  EXPECT_EQ(reversals[0].Type, TransactionType::kReversal);
  EXPECT_EQ(reversals[0].OriginalType, TransactionType::kSale);
  // The reversal carries the trace number of the sale it cancels, and OriginalType keeps what that
  // transaction was.
  EXPECT_EQ(reversals[0].Stan, asked.Stan);
  EXPECT_NE(LogText().find("because of specific error from service."), std::string::npos);
  // The decline is settled; the reversal took the place of the other sale's in-flight entry.
  EXPECT_TRUE(StoredStans(true).empty());
  EXPECT_EQ(StoredStans(false), std::vector<std::string>{asked.Stan});
}

TEST_F(HostInterfaceTest, NoReplyAfterTheRequestWasSentFailsTheLinkAndQueuesAReversal) {
  // Cuts the wait for a reply, which this test has to sit through in full.
  HostTlsClient::SetReplyBudgetForTesting(300);
  peer_.SetControl({"reply=none"});
  UseParameters({{kParamNoConnectOnStartup, "Y"}});
  ASSERT_TRUE(interface_.Start());
  Transaction sale = WaitForState(Queue(Sale("LANE1")), ProcessingState::kLinkFailed);
  ASSERT_EQ(sale.State, ProcessingState::kLinkFailed);
  EXPECT_EQ(sale.HostResult.LinkError, kLinkReceiveTimeout);
  EXPECT_EQ(sale.HostResult.LinkErrorText,
            "Timeout Waiting for Verifiable Packet from Host (ReceiveAndDecrypt)");
  std::vector<Transaction> reversals = Reversals();
  ASSERT_EQ(reversals.size(), 1u);
  EXPECT_EQ(reversals[0].Stan, sale.Stan);
  EXPECT_NE(LogText().find("because Reversible Transaction."), std::string::npos);
  // This flag separates the case from a failed connection: the processor may have acted on the
  // request, so it must be reversed.
  EXPECT_TRUE(sale.HostResult.RequestSent);
  EXPECT_TRUE(StoredStans(true).empty());
  EXPECT_EQ(StoredStans(false), std::vector<std::string>{sale.Stan});
  // No reply, no received message.
  EXPECT_EQ(Messages(), (std::vector<Message>{{WM_HOST_SENDING, kHostTrafficCodeIp}}));
}

TEST_F(HostInterfaceTest, AnAnsweredReversalLeavesTheStoreAtOnce) {
  peer_.SetControl({"reply=answer src:00 urc:A"});
  Transaction reversal = Sale("LANE1");
  reversal.Type = TransactionType::kReversal;
  reversal.OriginalType = TransactionType::kSale;
  reversal.Stan = "000042";
  // Stored before it is queued, so that there is an entry for the link to settle.
  ASSERT_TRUE(GetReversalStore().StoreReversal(reversal, 0));
  ASSERT_TRUE(interface_.Start());
  Transaction answered = WaitForState(Queue(reversal), ProcessingState::kResponseReady);
  ASSERT_EQ(answered.State, ProcessingState::kResponseReady);
  // No reversal worker runs here: the link itself settled it, and a crash now sends it no more.
  EXPECT_TRUE(StoredStans(false).empty());
}

TEST_F(HostInterfaceTest, ASilentProcessorGetsNoMoreReversalsAtOnceThanTheCapAndEachOnceLater) {
  // The eight reversals outnumber the cap, so five must be held back at first and the rule is put
  // to the test.
  constexpr size_t kMaxInFlight = 3;
  constexpr int kReversals = 8;
  Settings settings = CurrentSettings();
  settings.reversal_max_in_flight = kMaxInFlight;
  InstallSettings(settings);
  HostTlsClient::SetReplyBudgetForTesting(300);
  // Keeps the pauses between attempts short; the silent phase needs many of them.
  ReverseWorker::SetPauseBaseForTesting(1);
  peer_.SetControl({"reply=none"});
  UseParameters({{kParamNoConnectOnStartup, "Y"}});
  std::set<std::string> owed;
  for (int i = 0; i < kReversals; ++i) {
    Transaction sale = Sale("LANE1");
    // The loop index has one digit, so the numbers run from 000100 to 000107 and keep six
    // characters.
    sale.Stan = "00010" + std::to_string(i);
    owed.insert(sale.Stan);
    AddReversal(sale, "Reversible Transaction.");
  }
  // The reversals in the table, which the link carries, at every moment of the test.
  std::atomic<bool> watching{true};
  // Written by the watcher alone and read only after its join, so it needs no lock.
  size_t most_in_table = 0;
  std::thread watcher([&] {
    // WaitUntil serves as a polling loop here; its condition becomes true when the test clears the
    // flag, and the long limit only guards against a hang.
    testing::WaitUntil(
        [&] {
          TransactionList table;
          GetTransactionQueue().CopyAll(table);
          most_in_table = std::max(most_in_table, table.size());
          return !watching;
        },
        std::chrono::minutes(5));
  });
  // Takes the reversals from the intake to the table, while the interface carries them from there
  // to the processor. Both are needed for the whole path.
  ReverseWorker worker;
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(interface_.Start());
  // The reversal requests the processor took, by trace number, the answered ones apart.
  auto taken = [&](bool answered) {
    std::multiset<std::string> stans;
    for (const testing::ProcessorPeer::Received& line : peer_.ReceivedLog()) {
      // In a request the two-character type stands at offset 12, with "30" for a reversal, and the
      // six-digit trace number follows at 14. Comparing with != picks the unanswered lines for
      // false and the answered ones for true.
      if (line.request && line.message.substr(12, 2) == "30" && (line.step == "none") != answered) {
        stans.insert(line.message.substr(14, 6));
      }
    }
    return stans;
  };
  // While it is silent, each one takes its turn.
  EXPECT_TRUE(testing::WaitUntil([&] {
    std::multiset<std::string> sent = taken(false);
    // Turned into a set because a reversal may be sent repeatedly while nobody answers; what
    // counts is that none is left out.
    return std::set<std::string>(sent.begin(), sent.end()) == owed;
  }));
  peer_.SetControl({"reply=answer src:00 urc:A"});
  EXPECT_TRUE(testing::WaitUntil([&] { return StoredStans(false).empty(); }));
  EXPECT_TRUE(testing::WaitUntil([] { return GetTransactionQueue().Count() == 0; }));
  // The worker stops before the watcher, so the table is observed until nothing more can be moved
  // into it.
  worker.Stop();
  watching = false;
  watcher.join();
  ReverseWorker::SetPauseBaseForTesting(0);
  // Equality, not an upper limit: the cap must also be reached, or the reversals would be going
  // out more slowly than allowed.
  EXPECT_EQ(most_in_table, kMaxInFlight);
  const std::multiset<std::string> answered = taken(true);
  // Compared as multisets, so a reversal that was answered twice would fail the test.
  EXPECT_EQ(answered, std::multiset<std::string>(owed.begin(), owed.end()));
  EXPECT_EQ(LogText().find("Giving up"), std::string::npos);
}

// A reversible sale whose in-flight record cannot be written is not sent, and its terminal learns
// why.
void ExpectSaleRefused(HostInterface& interface, const testing::ProcessorPeer& peer,
                       const std::string& cause) {
  // The fatal assertions here return only to the caller, which still undoes its own settings.
  ASSERT_TRUE(interface.Start());
  Transaction preauth = testing::SaleRecord("LANE2");
  // A pre-authorisation needs no reversal record. It serves as the counterpart that must get
  // through while the store refuses to write.
  preauth.Type = TransactionType::kPreAuth;
  GetTransactionQueue().Add(preauth);
  Transaction sale = testing::SaleRecord("LANE1");
  GetTransactionQueue().Add(sale);
  Transaction refused;
  testing::WaitUntil([&] {
    return GetTransactionQueue().FindCopy(sale.QueueId, refused) &&
           refused.State == ProcessingState::kNotStarted;
  });
  ASSERT_EQ(refused.State, ProcessingState::kNotStarted);
  EXPECT_EQ(refused.ResultCode, ReturnCode::kWorkerNotStarted);
  const std::string answer = refused.BuildErrorResponse();
  EXPECT_NE(answer.find("4024"), std::string::npos) << answer;
  EXPECT_NE(answer.find(cause), std::string::npos) << answer;
  // The count is 1 although two records were queued: the pre-authorisation is not among those held
  // back.
  EXPECT_NE(testing::FlushedLog().find(cause + " -- 1 transactions that would need a reversal "
                                               "record are not sent"),
            std::string::npos)
      << testing::FlushedLog();
  // What needs no record goes on; the sale never reached the processor.
  Transaction other;
  testing::WaitUntil([&] {
    return GetTransactionQueue().FindCopy(preauth.QueueId, other) &&
           other.State == ProcessingState::kResponseReady;
  });
  std::vector<testing::ProcessorPeer::Received> received = peer.WaitForReceived(1);
  ASSERT_EQ(received.size(), 1u);
  // The single request that arrived has the type of the pre-authorisation at offset 12, so it was
  // not the sale.
  EXPECT_EQ(received[0].message.substr(12, 2), "05");
}

TEST_F(HostInterfaceTest, ASaleIsRefusedWhenTheDiskIsFullAndTheStoresReserveIsUsedUp) {
  UseParameters({{kParamNoConnectOnStartup, "Y"}});
  peer_.SetControl({"reply=answer src:00 urc:A"});
  // The order matters: the reserve is set before the store is opened with it, and the disk becomes
  // full only afterwards, so that the write fails and not the opening.
  JournalFile::SetReserveForTesting(1);
  ASSERT_TRUE(GetReversalStore().Open());
  JournalFile::SetDiskFullForTesting(true);
  ExpectSaleRefused(interface_, peer_,
                    "Reversal store ReversalStore.dat cannot be written: No space left on device");
  // Both switches are static and would affect the stores of later tests.
  JournalFile::SetDiskFullForTesting(false);
  JournalFile::SetReserveForTesting(0);
}

TEST_F(HostInterfaceTest, ASaleIsRefusedWhenTheStoreCannotBeOpened) {
  UseParameters({{kParamNoConnectOnStartup, "Y"}});
  peer_.SetControl({"reply=answer src:00 urc:A"});
  std::filesystem::create_directories(dir_.File("keys"));
  testing::WriteFile(dir_.File("keys/ReversalStore.key"), std::string(32, 'k'));
  // Mode 0644 lets group and others read the key, which is the reason the store gives for refusing
  // it. It is set explicitly because the mode of a new file depends on the umask.
  ASSERT_EQ(chmod(dir_.File("keys/ReversalStore.key").c_str(), 0644), 0);
  ExpectSaleRefused(interface_, peer_,
                    "Reversal store ReversalStore.dat cannot be opened: its key ReversalStore.key "
                    "is readable by group or others; make it readable by its owner only (chmod "
                    "600)");
}

TEST_F(HostInterfaceTest, PrimaryDownFailsOneSaleWithoutReversalAndTheSecondaryTakesTheNext) {
  ReservedPort refusing;
  const int port = refusing.port();
  UseProcessorEndpoints(port, peer_.port());
  UseParameters({{kParamNoConnectOnStartup, "Y"}});
  ASSERT_TRUE(interface_.Start());
  // Waiting for this failure also lets the interface report the primary, so the next sale finds
  // the secondary active.
  Transaction first = WaitForState(Queue(Sale("LANE1")), ProcessingState::kLinkFailed);
  // The terminal gets the fixed text; the log also says where and why.
  EXPECT_EQ(first.HostResult.LinkErrorText, "Socket Error Trying to Connect Error 3006");
  EXPECT_TRUE(Reversals().empty());
  // The request never left the server: nothing to reverse, nothing left in flight.
  EXPECT_FALSE(first.HostResult.RequestSent);
  // Both lists must be empty: the in-flight entry written ahead of the connection attempt is
  // withdrawn and no reversal replaces it.
  EXPECT_TRUE(StoredStans(true).empty());
  EXPECT_TRUE(StoredStans(false).empty());
  EXPECT_NE(LogText().find("RESPONSE from Vellmark INTERFACE ->[Socket Error Trying to Connect "
                           "Error 3006 Host localhost:" +
                           std::to_string(port) + ": Connection refused] for LANE1"),
            std::string::npos);
  EXPECT_EQ(WaitForState(Queue(Sale("LANE1")), ProcessingState::kResponseReady).State,
            ProcessingState::kResponseReady);
}

TEST_F(HostInterfaceTest, AbortCancelsOnlyTheSameTerminalsQueuedRequests) {
  UseParameters({{kParamNoConnectOnStartup, "Y"}});
  // All three are in the table before Start, so one pass of the interface sees the abort together
  // with the requests it may cancel.
  int32_t own = Queue(Sale("LANE1"));
  int32_t other = Queue(Sale("LANE2"));
  int32_t abort = Queue(Abort("LANE1"));
  ASSERT_TRUE(interface_.Start());
  EXPECT_EQ(WaitForState(own, ProcessingState::kCancelled).State, ProcessingState::kCancelled);
  EXPECT_EQ(WaitForState(abort, ProcessingState::kFinished).State, ProcessingState::kFinished);
  EXPECT_EQ(WaitForState(other, ProcessingState::kResponseReady).State,
            ProcessingState::kResponseReady);
  // A request sent after the abort is not cancelled by it, though the abort record is still
  // in the table.
  int32_t later = Queue(Sale("LANE1"));
  EXPECT_EQ(WaitForState(later, ProcessingState::kResponseReady).State,
            ProcessingState::kResponseReady);
  // The two are LANE2's sale and the later one of LANE1; the cancelled sale never reached the
  // processor.
  EXPECT_EQ(peer_.WaitForReceived(2).size(), 2u);
}

TEST_F(HostInterfaceTest, DispatchWhileShuttingDownOrWithoutAWorkerThreadStartsNothing) {
  TransactionList copy;
  int32_t stopping = Queue(Sale("LANE1"));
  platform::HostShutdownEvent().Set();
  GetTransactionQueue().CopyAll(copy);
  // Called directly and without Start, so no processing thread competes for the records.
  interface_.DispatchQueued(copy);
  Transaction record;
  ASSERT_TRUE(GetTransactionQueue().FindCopy(stopping, record));
  EXPECT_EQ(record.State, ProcessingState::kNotStarted);
  EXPECT_EQ(record.ResultCode, ReturnCode::kShuttingDown);

  // Cleared, or the second half would end with kShuttingDown again and never get as far as
  // creating a thread.
  platform::HostShutdownEvent().Reset();
  GetTransactionQueue().Clear();
  int32_t refused = Queue(Sale("LANE1"));
  // The store's own start (and the log's) makes no worker thread fail.
  ASSERT_TRUE(GetReversalStore().Open());
  platform::FailThreadCreationForTesting(1);
  GetTransactionQueue().CopyAll(copy);
  interface_.DispatchQueued(copy);
  ASSERT_TRUE(GetTransactionQueue().FindCopy(refused, record));
  EXPECT_EQ(record.State, ProcessingState::kNotStarted);
  EXPECT_EQ(record.ResultCode, ReturnCode::kWorkerNotStarted);
}

TEST_F(HostInterfaceTest, TraceNumbersOfOneCycleAreConsecutiveAndTheFileHoldsTheLast) {
  // The counter goes on from the number in the file and wraps after 9999 to 1, not to 0. Records
  // show it padded to six digits, the file without padding.
  testing::WriteFile(kStanFileName, "9997\r\r\n");
  std::vector<int32_t> ids;
  for (const char* lane : {"LANE1", "LANE2", "LANE3"}) ids.push_back(Queue(Sale(lane)));
  // No worker starts while the interface shuts down; the messages are built all the same.
  platform::HostShutdownEvent().Set();
  TransactionList copy;
  GetTransactionQueue().CopyAll(copy);
  // One call for all three records: the numbers are given out in queue order within a single
  // cycle.
  interface_.DispatchQueued(copy);
  std::vector<std::string> stans;
  for (int32_t id : ids) {
    Transaction record;
    ASSERT_TRUE(GetTransactionQueue().FindCopy(id, record));
    stans.push_back(record.Stan);
  }
  EXPECT_EQ(stans, (std::vector<std::string>{"009998", "009999", "000001"}));
  EXPECT_EQ(testing::ReadFile(kStanFileName), "1\r\r\n");
  // A restart goes on after them.
  std::string error;
  // A new counter object has only the file to go by, which holds 1, so it must give 2.
  EXPECT_EQ(StanCounter().Next(error), 2);
}

TEST_F(HostInterfaceTest, ProcessingThreadThatCannotBeCreatedIsFatal) {
  // Fails the next thread to be created, which in Start is the processing thread.
  platform::FailThreadCreationForTesting(1);
  EXPECT_FALSE(interface_.Start());
  EXPECT_EQ(boxes_, std::vector<std::string>{
                        "The Vellmark Processing thread could NOT be started.\r\nThis error is "
                        "FATAL!"});
}

// The threads of this process now.
size_t ThreadCount() {
  // Linux lists each thread of the process as one directory entry here.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// The console's Retry after a start that a quit message ended: the first processing thread must
// be gone, or two would serve one interface.
TEST_F(HostInterfaceTest, AStartEndedByAQuitLeavesNoThreadAndARetryRunsOne) {
  UseParameters({{kParamNoConnectOnStartup, "Y"}});
  // A sanitizer starts a thread of its own along with the first one of the process.
  std::thread([] {}).join();
  // Taken once the fixture's own threads are running, so that differences from here on come from
  // the interface.
  const size_t before = ThreadCount();
  // A pump that returns false stands for a quit message that arrives while Start waits for its
  // result.
  platform::SetMessagePump([](int) { return false; });
  EXPECT_FALSE(interface_.Start());
  platform::SetMessagePump(nullptr);
  // A joined thread leaves the task list a moment after the join.
  EXPECT_TRUE(testing::WaitUntil([&] { return ThreadCount() == before; }));

  ASSERT_TRUE(interface_.Start());
  // Exactly one more than before: the retry runs its processing thread, and none is left from the
  // first attempt.
  EXPECT_TRUE(testing::WaitUntil([&] { return ThreadCount() == before + 1; }));
  // Ending the start by a quit is not an error, so no box is shown.
  EXPECT_TRUE(boxes_.empty());
}

// A worker that Stop gave up waiting for goes on using the table of transactions in flight and
// the log; the interface's end waits for it, so it never outlives them at exit.
TEST_F(HostInterfaceTest, TheInterfaceEndsOnlyAfterAWorkerThatStopGaveUpOn) {
  platform::Event sending(platform::Event::Mode::kManualReset);
  platform::Event release(platform::Event::Mode::kManualReset);
  // Holds the worker just before its exchange with the processor. The events are captured by
  // reference, so the worker must have ended before this test returns; the reset of the interface
  // below sees to that.
  platform::SetWindowMessageSink([&](uint32_t message, uintptr_t, intptr_t) {
    if (message != WM_HOST_SENDING) return;
    sending.Set();
    // The exchange with the processor is still ahead of the worker when it is released.
    release.Wait();
  });
  // Stop waits only this long for a worker and then returns while it is still held.
  HostInterface::SetStopWaitForTesting(50);
  UseParameters({{kParamNoConnectOnStartup, "Y"}});
  // A separate object, because the test has to destroy it at a chosen moment; the fixture's own is
  // never started here.
  auto interface = std::make_unique<HostInterface>();
  ASSERT_TRUE(interface->Start());
  int32_t id = Queue(Sale("LANE1"));
  ASSERT_TRUE(sending.Wait(20000));
  interface->Stop();
  Transaction record;
  ASSERT_TRUE(GetTransactionQueue().FindCopy(id, record));
  EXPECT_EQ(record.State, ProcessingState::kDispatched) << "the worker is still held";

  // Must come before the reset, which waits for the worker and would otherwise never return.
  release.Set();
  interface.reset();
  ASSERT_TRUE(GetTransactionQueue().FindCopy(id, record));
  // Either end is accepted: the exchange may be broken off by the shutdown or still complete. What
  // matters is that the worker has finished with the record.
  EXPECT_TRUE(record.State == ProcessingState::kLinkFailed ||
              record.State == ProcessingState::kResponseReady)
      << static_cast<int>(record.State);
}

TEST_F(HostInterfaceTest, DialOnlySendsEveryTransactionToTheDialLine) {
  // Method "2" uses the dial line alone, while "1" in the tests below goes over IP first and falls
  // back to dial.
  UseParameters({{kParamTransportMethod, "2"}});
  DialDouble dial({ProcessingState::kDialDone});
  ASSERT_TRUE(interface_.Start());
  Transaction sale = WaitForState(Queue(Sale("LANE1")), ProcessingState::kResponseReady);
  EXPECT_EQ(sale.State, ProcessingState::kResponseReady);
  EXPECT_EQ(Messages(), (std::vector<Message>{{WM_HOST_SENDING, kHostTrafficCodeDial},
                                              {WM_HOST_RECEIVED, kHostTrafficCodeDial}}));
  // Not even the start-up test goes over IP, although the parameter that turns it off is not set.
  EXPECT_TRUE(peer_.ReceivedLog().empty());
}

TEST_F(HostInterfaceTest, DialFailureAfterConnectingReversesTheSale) {
  UseParameters({{kParamTransportMethod, "2"}});
  DialDouble dial({ProcessingState::kDialFailedAfterConnect});
  ASSERT_TRUE(interface_.Start());
  Transaction sale = WaitForState(Queue(Sale("LANE1")), ProcessingState::kLinkFailed);
  EXPECT_EQ(sale.State, ProcessingState::kLinkFailed);
  EXPECT_EQ(sale.HostResult.LinkErrorText, "dial failed");
  // The call had connected, so the processor may have the sale. A failure before sending leaves no
  // reversal.
  ASSERT_EQ(Reversals().size(), 1u);
  EXPECT_NE(LogText().find("because HostTimeoutOnResponse"), std::string::npos);
  // No second attempt: that is kept for a failure on a call that was already up when the sale
  // came.
  EXPECT_EQ(dial.handled(), 1);
}

TEST_F(HostInterfaceTest, SaleLeftWithTheDialLineByAStopStaysInFlight) {
  UseParameters({{kParamTransportMethod, "2"}});
  ASSERT_TRUE(interface_.Start());
  Transaction sale = WaitForState(Queue(Sale("LANE1")), ProcessingState::kWaitingForDial);
  ASSERT_EQ(sale.State, ProcessingState::kWaitingForDial);
  interface_.Stop();
  // Nobody knows whether the dial line sent it: a restart reverses it.
  EXPECT_EQ(StoredStans(true), std::vector<std::string>{sale.Stan});
}

TEST_F(HostInterfaceTest, FailedConnectUnderDialBackupGoesToTheDialLine) {
  // Both endpoints refuse, so the dial line is the only way left whichever of them is active.
  ReservedPort primary, secondary;
  UseProcessorEndpoints(primary.port(), secondary.port());
  UseParameters({{kParamTransportMethod, "1"}, {kParamNoConnectOnStartup, "Y"}});
  DialDouble dial({ProcessingState::kDialFailedBeforeSend});
  ASSERT_TRUE(interface_.Start());
  Transaction sale = WaitForState(Queue(Sale("LANE1")), ProcessingState::kLinkFailed);
  EXPECT_EQ(sale.State, ProcessingState::kLinkFailed);
  EXPECT_EQ(dial.handled(), 1);
  // Neither route got the request out, so there is nothing to reverse.
  EXPECT_TRUE(Reversals().empty());
}

TEST_F(HostInterfaceTest, FailureOnACallThatWasUpIsTriedOnceMoreOnAFreshCall) {
  UseParameters({{kParamTransportMethod, "1"}, {kParamNoConnectOnStartup, "Y"}});
  // Tells the interface that a call is already up, so the sale goes straight to the dial line
  // without trying IP.
  platform::DialLineUpEvent().Set();
  // The single state repeats, so the second attempt fails too and must be the last.
  DialDouble dial({ProcessingState::kDialFailedBeforeSend});
  ASSERT_TRUE(interface_.Start());
  Transaction sale = WaitForState(Queue(Sale("LANE1")), ProcessingState::kLinkFailed);
  EXPECT_EQ(sale.State, ProcessingState::kLinkFailed);
  std::vector<Transaction> seen = dial.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The first attempt may use the existing call; the second is marked so that a new one is made.
  EXPECT_TRUE(seen[0].DialLineKept);
  EXPECT_FALSE(seen[1].DialLineKept);
  // The second attempt starts without what the first one brought back.
  EXPECT_EQ(seen[1].HostResult.LinkErrorText, "");
  EXPECT_EQ(seen[1].HostResult.HostReply, "");
  EXPECT_EQ(seen[1].HostResult.HostRequest, seen[0].HostResult.HostRequest);
  // While the call was up nothing went over IP.
  EXPECT_TRUE(peer_.ReceivedLog().empty());
}

}  // namespace
}  // namespace qvx

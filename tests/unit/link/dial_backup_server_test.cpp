/*
 * Runs DialBackupServer against a scripted peer that plays both the modem and the processor. A
 * test sets the peer's script, puts a record in the global transaction queue as waiting for the
 * dial line, and polls until the server's thread has written another state into it. It then checks
 * the record and the peer's log of commands, frames and hang-ups. Queue, reversal intake, exchange
 * times and the line-up event are shared by the whole process, so the fixture resets them, and it
 * stops the server before doing so.
 */
#include "link/dial_backup_server.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/reversal_worker.h"
#include "engine/transaction_queue.h"
#include "link/dial_frame.h"
#include "platform/link_events.h"
#include "platform/worker_thread.h"
#include "sale_record.h"
#include "shared/logger.h"
#include "shared/merchant_parameters.h"
#include "support/dial_peer.h"
#include "support/live_parameters.h"
#include "support/log_and_clock.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qvx {
namespace {

using testing::DialPeer;

// Script step for an approving answer; the authorisation code given here is read back from the
// record by the test of two sales on one call.
constexpr const char* kApproved = "reply=answer src:00 urc:A auth:DL1234 ref:000321";
constexpr const char* kTimeoutText = "Timeout on  Response (Dial).";

// One scripted failure with the state and link error text it must leave in the record. Cases that
// end in kDialDone leave the text empty, and it is not compared for them.
struct FailureCase {
  const char* name;
  std::vector<std::string> control;
  ProcessingState state;
  const char* text;
};

class DialBackupServerTest : public ::testing::Test {
 protected:
  DialBackupServerTest() : cwd_(dir_.path()), peer_(dir_.File("dial")) { MakeLogFolder(); }

  void SetUp() override {
    // A fatal failure in SetUp makes the test framework skip the test body, while TearDown still
    // runs.
    ASSERT_EQ(peer_.port(), 1) << "the dial peer did not start";
    UseParameters({});
    UseTimes({});
    ComPort::SetHangUpTimesForTesting(20, 500);
    GetTransactionQueue().Clear();
    GetReversalIntake().Clear();
  }

  void TearDown() override {
    // The server's thread uses the queue, the intake and the times, so it must have ended before
    // they are reset.
    server_.Stop();
    DialBackupServer::SetTimesForTesting({});
    ComPort::SetHangUpTimesForTesting(0, 0);
    platform::DialLineUpEvent().Reset();
    GetTransactionQueue().Clear();
    GetReversalIntake().Clear();
    GetLogger().FlushForTesting();
  }

  static void UseParameters(std::map<int, std::string> values) {
    // emplace does not replace an existing key, so a value passed in by the test wins over these
    // defaults.
    values.emplace(kParamMerchantId, "7000");
    values.emplace(kParamAuthorizationPhone, "18005550123");
    testing::SetLiveParameters(values);
  }

  // Times that let a healthy exchange finish on a loaded machine; a test that waits for a time
  // to pass shortens what it needs.
  static void UseTimes(DialTimes times) {
    // These are caps, not assignments: a reply time of 800 stays 800, and a longer one is cut to
    // 10000. enq_ms passes through unchanged.
    times.init_answer_ms = std::min<uint32_t>(times.init_answer_ms, 5000);
    times.dial_answer_ms = std::min<uint32_t>(times.dial_answer_ms, 5000);
    times.reply_ms = std::min<uint32_t>(times.reply_ms, 10000);
    DialBackupServer::SetTimesForTesting(times);
  }

  void Start() { ASSERT_TRUE(server_.Start(peer_.port())) << server_.GetLastErrorText(); }

  static Transaction Sale() { return testing::SaleRecord("LANE1"); }

  // Puts `record` in the table as the host interface's hand-off does.
  static int32_t HandOver(Transaction record) {
    // The record is completed before Add, because the server's thread may take it as soon as it is
    // in the table. The id is read afterwards, since Add fills it in.
    record.BuildHostRequest();
    record.State = ProcessingState::kWaitingForDial;
    GetTransactionQueue().Add(record);
    return record.QueueId;
  }

  // The reversal that the intake holds, handed over.
  static int32_t HandOverQueuedReversal() {
    TransactionList intake;
    GetReversalIntake().CopyAll(intake);
    // Not a fatal assertion, since those work only in functions returning void; the line below
    // covers an empty intake by returning 0.
    EXPECT_EQ(intake.size(), 1u);
    if (intake.empty()) return 0;
    // Emptied so that a later call cannot hand over the same reversal twice.
    GetReversalIntake().Clear();
    return HandOver(intake[0]);
  }

  // The record once the dial backup thread has written it back (or as it stands after 20 s).
  static Transaction Outcome(int32_t id) {
    Transaction record;
    // The result of the wait is ignored on purpose: after a time-out the caller gets the last copy
    // and its own check of the state fails.
    testing::WaitUntil([&] {
      return GetTransactionQueue().FindCopy(id, record) &&
             record.State != ProcessingState::kWaitingForDial;
    });
    return record;
  }

  std::vector<DialPeer::Received> Dials() {
    std::vector<DialPeer::Received> dials;
    for (const DialPeer::Received& entry : peer_.ReceivedLog()) {
      // rfind with position 0 matches only at the start, so the initialisation command is not
      // counted as a dial.
      if (entry.kind == "command" && entry.message.rfind("ATDT", 0) == 0) dials.push_back(entry);
    }
    return dials;
  }

  // Hands over a sale that fails after the call came up as `c` says, and checks that the call
  // was hung up.
  void ExpectFailureAfterConnecting(const FailureCase& c) {
    peer_.SetControl(c.control);
    // Asking for zero entries gives the log as it stands. The log grows over all cases of a test,
    // so the hang-up of this call is recognised as one more than this count.
    size_t hang_ups = peer_.WaitFor("hangup", 0).size();
    Transaction record = Outcome(HandOver(Sale()));
    EXPECT_EQ(record.State, c.state) << c.name;
    EXPECT_EQ(record.HostResult.LinkErrorText, c.text) << c.name;
    EXPECT_EQ(peer_.WaitFor("hangup", hang_ups + 1).size(), hang_ups + 1) << c.name;
    EXPECT_FALSE(platform::DialLineUpEvent().IsSet()) << c.name;
  }

  testing::TempDir dir_;
  testing::ScopedWorkingDirectory cwd_;
  DialPeer peer_;
  DialBackupServer server_;
};

// The script and port for a Start that must fail, with the exact text the server reports for it.
struct StartCase {
  const char* name;
  std::vector<std::string> control;
  int port;
  const char* text;
};

TEST_F(DialBackupServerTest, StartFailsWithTheTextOfWhatIsMissing) {
  const StartCase cases[] = {
      {"no device", {}, 2, "Could not Open Com Port 2."},
      {"DSR off",
       {"dsr=0"},
       1,
       "DSR found Inactive on Com Port 1.\r\nMake Sure Quintor Device is Connected and Powered."},
      {"CTS off",
       {"cts=0"},
       1,
       "CTS found Inactive on Com Port 1.\r\nYou may have a defective COM Port.\r\nIf you are "
       "emulating a COM Port,(USB to Serial Converter or equivalent)\r\nthe emulation may not "
       "fully support Flow Control.\r\nFlow Control is required.\r\n"},
  };
  for (const StartCase& c : cases) {
    // Only one line is switched off per case, so the text can be matched to the check that failed.
    peer_.SetControl(c.control);
    EXPECT_FALSE(server_.Start(c.port)) << c.name;
    EXPECT_EQ(server_.GetLastErrorText(), c.text) << c.name;
    EXPECT_FALSE(server_.IsLineActive(kDialLineDsr)) << c.name << ": the port is closed";
    // Stop must succeed after a Start that failed too.
    EXPECT_TRUE(server_.Stop());
  }
  // Healthy lines again, so the refused thread below is the only reason left for Start to fail.
  peer_.SetControl({});
  platform::FailThreadCreationForTesting(1);
  EXPECT_FALSE(server_.Start(peer_.port()));
  EXPECT_EQ(server_.GetLastErrorText(), "The Thread could NOT be started.\r\nThis error is FATAL!");
  // Starting on the same port now works, so the failed attempt left neither the port nor a
  // half-started thread in the way.
  Start();
  EXPECT_TRUE(server_.IsLineActive(kDialLineDsr));
  EXPECT_TRUE(server_.IsLineActive(kDialLineCts));
}

TEST_F(DialBackupServerTest, TwoRecordsGoOutOnOneCall) {
  peer_.SetControl({kApproved});
  UseParameters({{kParamDialPrefix, "9,"}, {kParamNumberOfLanes, "2"}});
  // Both records are queued before Start, so the second is already waiting when the first one is
  // done and the call is still up.
  int32_t first = HandOver(Sale());
  int32_t second = HandOver(Sale());
  Start();
  Transaction sale = Outcome(first);
  EXPECT_EQ(sale.State, ProcessingState::kDialDone) << sale.HostResult.LinkErrorText;
  EXPECT_TRUE(sale.HostResult.Approved);
  EXPECT_EQ(sale.HostResult.AuthCode, "DL1234");
  EXPECT_EQ(Outcome(second).State, ProcessingState::kDialDone);
  EXPECT_TRUE(platform::DialLineUpEvent().IsSet());

  std::vector<DialPeer::Received> commands = peer_.WaitFor("command", 2);
  ASSERT_EQ(commands.size(), 2u) << "one initialisation and one dial";
  EXPECT_EQ(commands[0].message, kModemInitCommand);
  // The prefix "9," goes straight in front of the phone number.
  EXPECT_EQ(commands[1].message, "ATDT9,18005550123");
  std::vector<DialPeer::Received> frames = peer_.WaitFor("frame", 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].lrc_ok);
  std::string expected = BuildDialFrame(sale.HostResult.HostRequest, true);
  // The peer logs the message without its framing: dropping one byte in front (STX) and two at the
  // end (ETX and LRC) leaves size - 3.
  EXPECT_EQ(frames[0].message, expected.substr(1, expected.size() - 3));
  // Position 4 comes right after the four characters of merchant id "7000"; the M takes the place
  // of a blank at index 7.
  EXPECT_EQ(frames[0].message.substr(4, 4), "Z01M") << "more than one lane";
  EXPECT_EQ(frames[0].message.find("dial"), std::string::npos);
  EXPECT_EQ(peer_.WaitFor("ack", 2).size(), 2u);
  EXPECT_TRUE(GetReversalIntake().Count() == 0);
}

TEST_F(DialBackupServerTest, ModemFailuresBeforeSendingEndTheRecordWithTheirText) {
  // The silent cases run until these times expire, so they are kept short.
  UseTimes({.init_answer_ms = 300, .dial_answer_ms = 300});
  const FailureCase cases[] = {
      {"busy", {"dial=busy"}, ProcessingState::kDialFailedBeforeSend, "BUSY"},
      {"no carrier", {"dial=no_carrier"}, ProcessingState::kDialFailedBeforeSend, "NO CARRIER"},
      {"no dial tone", {"dial=no_dialtone"}, ProcessingState::kDialFailedBeforeSend, "NO DIALTONE"},
      {"connect without carrier",
       {"dial=connect_no_carrier"},
       ProcessingState::kDialFailedBeforeSend,
       "Failed To Connect."},
      {"no answer to the dial",
       {"dial=silent"},
       ProcessingState::kDialFailedBeforeSend,
       "Modem Failed - No Response to Dial Command"},
      {"no answer to the initialisation",
       {"init=silent"},
       ProcessingState::kDialFailedBeforeSend,
       "Modem Failed - No Response to Init Command"},
      {"initialisation refused", {"init=error"}, ProcessingState::kDialFailedBeforeSend, "ERROR"},
  };
  Start();
  for (const FailureCase& c : cases) {
    peer_.SetControl(c.control);
    Transaction record = Outcome(HandOver(Sale()));
    EXPECT_EQ(record.State, c.state) << c.name;
    EXPECT_EQ(record.HostResult.LinkErrorText, c.text) << c.name;
  }
  // Two tries of the initialisation each time it failed.
  int inits = 0;
  for (const DialPeer::Received& entry : peer_.ReceivedLog()) {
    inits += entry.kind == "command" && entry.message == kModemInitCommand;
  }
  // The five cases that fail while dialling initialise the modem once each, and the two that fail
  // in the initialisation try it twice each, which makes 9.
  EXPECT_EQ(inits, 5 + 2 + 2);
  // No frame left in any of these cases, which is what kDialFailedBeforeSend promises to the code
  // that decides on a reversal.
  EXPECT_TRUE(peer_.WaitFor("frame", 0).empty());
}

TEST_F(DialBackupServerTest, RepliesThatCannotBeTakenFailAfterConnecting) {
  // The cases below end only when the reply time runs out, so it is short. Even a flood of bytes
  // without STX must not extend it.
  UseTimes({.enq_ms = 200, .reply_ms = 800});
  const FailureCase cases[] = {
      {"no reply", {"reply=none"}, ProcessingState::kDialFailedAfterConnect, kTimeoutText},
      {"NAK without ENQ",
       {"reply=nak_no_enq"},
       ProcessingState::kDialFailedAfterConnect,
       kTimeoutText},
      {"no ETX", {"reply=no_etx"}, ProcessingState::kDialFailedAfterConnect, kTimeoutText},
      {"64 KiB without STX",
       {"reply=flood"},
       ProcessingState::kDialFailedAfterConnect,
       kTimeoutText},
  };
  Start();
  for (const FailureCase& c : cases) ExpectFailureAfterConnecting(c);
  // Each of them was sent once on a fresh call.
  EXPECT_EQ(peer_.WaitFor("frame", 4).size(), 4u);
  // A failure after connecting ends the call, so each of the four cases has to dial again.
  EXPECT_EQ(Dials().size(), 4u);
}

TEST_F(DialBackupServerTest, CarrierLostMidReplyFailsAfterConnecting) {
  // The reply time is long, so only the carrier loss can end the wait on a loaded machine too.
  UseTimes({.enq_ms = 200});
  Start();
  ExpectFailureAfterConnecting({"carrier lost mid-reply",
                                {"reply=drop"},
                                ProcessingState::kDialFailedAfterConnect,
                                "Lost Carrier Waiting for Response."});
  EXPECT_EQ(peer_.WaitFor("frame", 1).size(), 1u);
}

TEST_F(DialBackupServerTest, RefusedFramesAndBadRepliesAreTriedAgainWithinTheReplyTime) {
  // The first case needs two script steps, one for the refused frame and one for its repetition.
  // In the bad-LRC case the frame is not sent again; the reply is asked for once more.
  const FailureCase cases[] = {
      {"NAK then ENQ", {"reply=nak", kApproved}, ProcessingState::kDialDone, ""},
      {"bad LRC, then good", {"reply=bad_lrc src:00 urc:A"}, ProcessingState::kDialDone, ""},
      {"noise before the reply", {"reply=noise src:00 urc:A"}, ProcessingState::kDialDone, ""},
      {"bytes after the LRC", {"reply=trailing src:00 urc:A"}, ProcessingState::kDialDone, ""},
  };
  Start();
  for (const FailureCase& c : cases) {
    peer_.SetControl(c.control);
    Transaction record = Outcome(HandOver(Sale()));
    EXPECT_EQ(record.State, c.state) << c.name << ": " << record.HostResult.LinkErrorText;
    EXPECT_TRUE(record.HostResult.Approved) << c.name;
  }
  // The NAK'd frame was sent twice, the bad reply was NAK'd once, all on one call.
  EXPECT_EQ(peer_.WaitFor("frame", 5).size(), 5u);
  // The log covers all four cases: two frames for the first and one for each of the other three
  // make the five above.
  EXPECT_EQ(peer_.WaitFor("nak", 1).size(), 1u);
  EXPECT_EQ(Dials().size(), 1u);
}

TEST_F(DialBackupServerTest, ReversalAskedForByTheProcessorGoesOutOnTheSameCall) {
  // The first step makes the processor ask for a reversal of the sale; the second answers the
  // reversal itself.
  peer_.SetControl({"reply=answer src:A0 urc:B", kApproved});
  Start();
  Transaction sale = Outcome(HandOver(Sale()));
  EXPECT_EQ(sale.State, ProcessingState::kDialDone);
  EXPECT_EQ(sale.HostResult.TextResponse, "Communications error SRC=A0 URC=B");
  EXPECT_NE(testing::FlushedLog().find("because of specific error from service."),
            std::string::npos);

  Transaction reversal = Outcome(HandOverQueuedReversal());
  EXPECT_EQ(reversal.State, ProcessingState::kDialDone);
  std::vector<DialPeer::Received> frames = peer_.WaitFor("frame", 2);
  ASSERT_EQ(frames.size(), 2u);
  // A reversal's placeholder is "dIAl" and is filled with 1071, while "dial" in other requests
  // becomes 1001.
  EXPECT_NE(frames[1].message.find("1071"), std::string::npos);
  EXPECT_EQ(frames[1].message.find("dIAl"), std::string::npos);
  EXPECT_EQ(Dials().size(), 1u);
  EXPECT_TRUE(peer_.WaitFor("hangup", 0).empty());
}

TEST_F(DialBackupServerTest, ReversalAfterAnOrdinaryAnswerGoesOutOnAFreshCall) {
  peer_.SetControl({kApproved});
  Start();
  Transaction sale = Outcome(HandOver(Sale()));
  ASSERT_EQ(sale.State, ProcessingState::kDialDone);
  // The answer itself queued no reversal, so the one handed over below can come only from
  // AddReversal.
  EXPECT_EQ(GetReversalIntake().Count(), 0u);
  AddReversal(sale, "UndeliverableToClient");
  Transaction reversal = Outcome(HandOverQueuedReversal());
  EXPECT_EQ(reversal.State, ProcessingState::kDialDone);
  std::vector<DialPeer::Received> hang_ups = peer_.WaitFor("hangup", 1);
  ASSERT_EQ(hang_ups.size(), 1u);
  // The old call is ended by dropping DTR before the second dial.
  EXPECT_EQ(hang_ups[0].detail, "dtr");
  EXPECT_EQ(Dials().size(), 2u);
}

TEST_F(DialBackupServerTest, StopDuringAnExchangeEndsItAsShuttingDown) {
  peer_.SetControl({"reply=none"});
  UseTimes({.reply_ms = kDialReplyMs});
  Start();
  int32_t id = HandOver(Sale());
  // Seeing the frame at the peer places Stop inside the wait for the reply, after the request has
  // gone out.
  ASSERT_EQ(peer_.WaitFor("frame", 1).size(), 1u);
  EXPECT_TRUE(server_.Stop());
  Transaction record;
  // Read without polling: Stop returns only once the thread has written the record back.
  ASSERT_TRUE(GetTransactionQueue().FindCopy(id, record));
  EXPECT_EQ(record.State, ProcessingState::kDialFailedAfterConnect);
  EXPECT_EQ(record.HostResult.LinkErrorText, "Dial Backup Server Shutting Down.");
  EXPECT_FALSE(server_.IsLineActive(kDialLineDsr));
}

}  // namespace
}  // namespace qvx

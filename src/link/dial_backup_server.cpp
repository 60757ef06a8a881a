/*
 * Sends the queue's waiting transactions to the processor over a modem call, on a thread of its
 * own. Start launches Run, which opens the port, checks its lines and then makes a pass over the
 * queue every kDialPassMs until stop_ is set. Serve takes one record through modem setup, dialling
 * and Exchange, and writes the outcome back by its QueueId; a call that is still up is used again.
 * keep_line_ carries over from one record to the next whether a reversal may use the present call.
 * The last error text is shared with other threads under error_mutex_.
 */
#include "link/dial_backup_server.h"

#include "engine/reversal_worker.h"
#include "engine/transaction_queue.h"
#include "link/dial_frame.h"
#include "platform/link_events.h"
#include "platform/thread_start.h"
#include "platform/tick.h"
#include "shared/control_chars.h"
#include "shared/merchant_parameters.h"
#include "shared/settings_store.h"
#include "shared/text_helpers.h"

namespace qvx {
namespace {

constexpr const char* kThreadFailedText =
    "The Thread could NOT be started.\r\nThis error is FATAL!";
constexpr const char* kTransmitFailedText = "Com Port Transmit Failed!";
// Answers to the dial command that say why no call came up.
constexpr const char* kDialFailureAnswers[] = {"NO CARRIER", "ERROR",       "NO DIALTONE", "BUSY",
                                               "NO ANSWER",  "LINE IN USE", "DIGITAL"};

// Guards only the static test times; Start copies them into times_ before the thread exists, so
// the thread reads its own set without a lock.
platform::Mutex times_mutex;
DialTimes test_times GUARDED_BY(times_mutex);

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// The stop event doubles as the port's abort event, so Stop also cuts short a modem wait that is
// under way.
DialBackupServer::DialBackupServer() { com_port_.SetAbortEvent(&stop_); }

DialBackupServer::~DialBackupServer() {
  // The thread must be gone before the port is closed here, since until then it uses the port
  // itself.
  Stop();
  com_port_.Close();
}

void DialBackupServer::SetTimesForTesting(const DialTimes& times) {
  platform::MutexLock lock(times_mutex);
  test_times = times;
}

std::string DialBackupServer::GetLastErrorText() const {
  platform::MutexLock lock(error_mutex_);
  return last_error_text_;
}

void DialBackupServer::SetLastErrorText(const std::string& text) {
  platform::MutexLock lock(error_mutex_);
  last_error_text_ = text;
}

bool DialBackupServer::IsLineActive(int line) {
  if (!com_port_.IsOpen()) return false;
  if (line == kDialLineDsr) return com_port_.IsDsrOn();
  if (line == kDialLineCts) return com_port_.IsCtsOn();
  return false;
}

bool DialBackupServer::Start(int port) {
  port_number_ = port;
  {
    platform::MutexLock lock(times_mutex);
    times_ = test_times;
  }
  switch (platform::StartWorkerThread(dial_thread_, {started_, start_failed_, stop_},
                                      [this] { Run(); })) {
    case platform::ThreadStartResult::kStarted:
      return true;
    case platform::ThreadStartResult::kNotCreated:
      // The operator is shown this text.
      SetLastErrorText(kThreadFailedText);
      return false;
    // Run stores its own text before it sets start_failed_, so that text is left as it is here.
    default:
      return false;
  }
}

bool DialBackupServer::Stop() {
  stop_.Set();
  // Waited for whether or not it reported its start: it ends at once on the stop event and must
  // not outlive this object.
  dial_thread_.WaitForExit(platform::kInfinite);
  started_.Reset();
  return true;
}

void DialBackupServer::Run() {
  platform::Event& line_up = platform::DialLineUpEvent();
  // The event is shared outside this object and may still be set from an earlier run, when no call
  // of this one is up yet.
  line_up.Reset();
  keep_line_ = false;
  if (!com_port_.Open(port_number_, 19200, 'E', '7', '1')) {
    SetLastErrorText(FormatText("Could not Open Com Port %d.", port_number_));
    start_failed_.Set();
    return;
  }
  const char* line_off_text = nullptr;
  // DSR is tested first, so when both lines are off the operator is told to check the device's
  // connection and power, not the port.
  if (!IsLineActive(kDialLineDsr)) {
    line_off_text =
        "DSR found Inactive on Com Port %d.\r\nMake Sure Quintor Device is Connected and Powered.";
  } else if (!IsLineActive(kDialLineCts)) {
    line_off_text =
        "CTS found Inactive on Com Port %d.\r\nYou may have a defective COM Port.\r\nIf you are "
        "emulating a COM Port,(USB to Serial Converter or equivalent)\r\nthe emulation may not "
        "fully support Flow Control.\r\nFlow Control is required.\r\n";
  }
  if (line_off_text != nullptr) {
    SetLastErrorText(FormatText(line_off_text, port_number_));
    com_port_.Close();
    start_failed_.Set();
    return;
  }
  started_.Set();
  for (;;) {
    Pass();
    // Serves as both the pause between passes and the way out: a stop ends it at once.
    if (stop_.Wait(kDialPassMs)) break;
    // The carrier can go between passes without a hang-up from this side; the shared event must
    // then stop announcing a line.
    if (!com_port_.IsCarrierOn() && line_up.IsSet()) line_up.Reset();
  }
  com_port_.Close();
}

void DialBackupServer::Pass() {
  // Works on a copy, so a call that takes long does not run inside the queue's own operations. A
  // record added meanwhile, such as a reversal from Serve, is met on a later pass.
  TransactionList copy;
  GetTransactionQueue().CopyAll(copy);
  for (Transaction& record : copy) {
    if (record.State == ProcessingState::kWaitingForDial &&
        record.Status == RequestStatus::kValid) {
      Serve(record);
    }
  }
}

void DialBackupServer::Serve(Transaction& record) {
  TransactionQueue& queue = GetTransactionQueue();
  const bool reversal = record.Type == TransactionType::kReversal;
  // A reversal goes out on a fresh call, unless the processor asked for it on this one.
  if (reversal && !keep_line_ && com_port_.IsCarrierOn() && !HangUp() && !HangUp()) {
    record.State = ProcessingState::kDialFailedBeforeSend;
    record.HostResult.LinkErrorText = "Failed to Hang up Modem!";
    queue.Update(record.QueueId, record);
    return;
  }
  if (!com_port_.IsCarrierOn()) {
    // The call that was to be kept is gone, so its permission ends with it.
    keep_line_ = false;
    if (!InitModem() || !Dial()) {
      record.State = ProcessingState::kDialFailedBeforeSend;
      record.HostResult.LinkErrorText = GetLastErrorText();
      queue.Update(record.QueueId, record);
      return;
    }
  }
  // Dialled, but the carrier went again: the record waits for a later pass.
  if (!com_port_.IsCarrierOn()) return;
  platform::DialLineUpEvent().Set();
  if (Exchange(record)) {
    record.ParseHostResponse();
    if (record.State == ProcessingState::kReversalRequested) {
      // The processor asks for the reversal, which goes out on this call.
      AddReversal(record, "of specific error from service.");
      // When a sale's reply asks for a reversal, this becomes true, and the reversal then skips
      // the hang-up above while the carrier holds. A reversal's own reply sets it to false.
      keep_line_ = !reversal;
    }
    record.State = ProcessingState::kDialDone;
  } else {
    record.State = ProcessingState::kDialFailedAfterConnect;
    // The frame went out on the call: the request may have reached the processor.
    record.HostResult.RequestSent = true;
    // Matters only when the HangUp below fails and the carrier stays on; otherwise the next record
    // finds no carrier, clears the flag and dials.
    keep_line_ = !reversal;
    record.HostResult.LinkErrorText = GetLastErrorText();
    HangUp();
  }
  queue.Update(record.QueueId, record);
}

// Tries twice: an answer without "OK", or none, leads to a second attempt, while a failed write
// ends it at once. After two failures the error text is from the second, either the modem's own
// line or the no-response text.
bool DialBackupServer::InitModem() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    com_port_.PurgeInput();
    if (com_port_.SendCommand(kModemInitCommand, true) != kComDone) {
      SetLastErrorText(kTransmitFailedText);
      return false;
    }
    std::string line;
    if (com_port_.ReadLine(times_.init_answer_ms, line) == kComDone) {
      SetLastErrorText(line);
      if (Contains(line, "OK")) return true;
    } else {
      SetLastErrorText("Modem Failed - No Response to Init Command");
    }
  }
  return false;
}

bool DialBackupServer::Dial() {
  // Read anew for each call, so changed parameters count from the next dialling. Prefix "9" and
  // phone "5550100" give "ATDT95550100".
  ParamMap params = LiveParameters();
  std::string command =
      "ATDT" + params.GetValue(kParamDialPrefix) + params.GetValue(kParamAuthorizationPhone);
  if (com_port_.SendCommand(command, true) != kComDone) {
    SetLastErrorText(kTransmitFailedText);
    return false;
  }
  std::string line;
  if (com_port_.ReadLine(times_.dial_answer_ms, line) != kComDone) {
    SetLastErrorText("Modem Failed - No Response to Dial Command");
    return false;
  }
  if (Contains(line, "CONNECT") && com_port_.WaitForCarrier(kDialCarrierMs)) return true;
  bool told = false;
  // A known failure answer such as "BUSY" is passed on as the modem gave it. A "CONNECT" whose
  // carrier never came on matches none of them and ends as "Failed To Connect."
  for (const char* answer : kDialFailureAnswers) told = told || Contains(line, answer);
  SetLastErrorText(told ? line : "Failed To Connect.");
  return false;
}

bool DialBackupServer::HangUp() {
  platform::Event& line_up = platform::DialLineUpEvent();
  // Withdrawn before the hang-up, which can take seconds, so that nobody counts on the line
  // meanwhile.
  if (line_up.IsSet()) line_up.Reset();
  return com_port_.HangUp();
}

bool DialBackupServer::WaitForEnq() {
  const uint32_t start = platform::TickCount();
  for (uint32_t elapsed = 0; elapsed < times_.enq_ms; elapsed = platform::TicksSince(start)) {
    if (stop_.IsSet() || !com_port_.IsCarrierOn()) return false;
    // Reads before it waits, so an ENQ that arrived earlier still counts. Other bytes of the same
    // read are dropped.
    if (com_port_.Read().find(kEnq) != std::string::npos) return true;
    // The result is not needed, since the next round tests the stop, the carrier and the input
    // again. The loop condition keeps elapsed below enq_ms, so the subtraction cannot wrap.
    com_port_.WaitForActivity(times_.enq_ms - elapsed);
  }
  return false;
}

bool DialBackupServer::Exchange(Transaction& record) {
  ParamMap params = LiveParameters();
  bool several_lanes = TextAsNumber(params.GetValue(kParamNumberOfLanes)) != 1;
  const std::string frame = BuildDialFrame(record.HostResult.HostRequest, several_lanes);
  // This first time the frame goes out whether or not an ENQ was seen; only the repeat after a NAK
  // depends on one.
  WaitForEnq();
  com_port_.Write(frame.data(), frame.size(), kDialFrameWriteMs);
  const uint32_t sent = platform::TickCount();
  // Set in advance: the time-out exit at the end stores no text, so this one stands unless a later
  // event replaces it.
  SetLastErrorText("Timeout on  Response (Dial).");
  // Lives across the reads, so a reply that arrives in pieces is put together byte by byte.
  DialReplyReceiver receiver;
  // The time counts from the first sending; neither a repeated frame nor a NAK'd reply extends it.
  while (platform::TicksSince(sent) < times_.reply_ms) {
    if (stop_.IsSet()) {
      SetLastErrorText("Dial Backup Server Shutting Down.");
      return false;
    }
    if (!com_port_.IsCarrierOn()) {
      SetLastErrorText("Lost Carrier Waiting for Response.");
      return false;
    }
    const std::string bytes = com_port_.Read();
    for (size_t i = 0; i < bytes.size(); ++i) {
      switch (receiver.Take(bytes[i])) {
        case DialReplyReceiver::Outcome::kNothing:
          break;
        case DialReplyReceiver::Outcome::kNak: {
          // The ENQ may have come in the same read as the NAK; what that read holds besides is
          // dropped, as WaitForEnq drops it.
          bool ready = bytes.find(kEnq, i + 1) != std::string::npos;
          if (ready) {
            // Ends the loop over this read, so nothing after the NAK reaches the receiver.
            i = bytes.size();
          } else {
            ready = WaitForEnq();
          }
          if (ready) {
            com_port_.PurgeInput();
            com_port_.Write(frame.data(), frame.size(), kDialFrameWriteMs);
          }
          break;
        }
        case DialReplyReceiver::Outcome::kReply:
          com_port_.Write(&kAck, 1, kDialFrameWriteMs);
          record.HostResult.HostReply = receiver.reply();
          return true;
        case DialReplyReceiver::Outcome::kBadLrc:
          // The pause lets the rest of the bad reply arrive, so that the purge removes it before
          // the NAK goes out.
          com_port_.WaitAbort(kDialNakPauseMs);
          com_port_.PurgeInput();
          com_port_.Write(&kNak, 1, kDialFrameWriteMs);
          SetLastErrorText("Bad LRC on Response NAK'd.");
          break;
      }
    }
    uint32_t elapsed = platform::TicksSince(sent);
    // Measured again because handling a NAK or a bad reply may have used up the time. Without the
    // test, 10 ms too many would wrap to a wait of 4294967286 ms.
    if (elapsed < times_.reply_ms) com_port_.WaitForActivity(times_.reply_ms - elapsed);
  }
  return false;
}

}  // namespace qvx

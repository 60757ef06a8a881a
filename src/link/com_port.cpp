/*
 * Drives a modem over a platform::SerialDevice. The owner's calls read and write on the calling
 * thread, while a reader thread started by Open turns carrier changes into carrier_changed_. The
 * waits combine that event, arriving bytes and the optional abort event; ReadUntil builds line and
 * answer reading on them, and SendCommand and HangUp hold the modem dialogue with those. Open has
 * to succeed first, since on a closed port writes give kComError, reads give nothing and the line
 * queries give false. Both threads use device_, so Close lets the reader exit before it closes the
 * device.
 */
#include "link/com_port.h"

#include <algorithm>
#include <atomic>

#include "platform/mutex.h"
#include "platform/tick.h"
#include "shared/logger.h"
#include "shared/settings.h"
#include "shared/text_helpers.h"

namespace qvx {
namespace {

constexpr int kBaudRates[] = {300, 1200, 2400, 9600, 19200, 115200};

platform::Mutex factory_mutex;
SerialDeviceFactory device_factory GUARDED_BY(factory_mutex);

// Atomic, since the setter may run on another thread than the hang-up that reads these times.
std::atomic<uint32_t> guard_time_ms{kComGuardTimeMs};
std::atomic<uint32_t> hang_up_answer_ms{kComHangUpAnswerMs};

std::unique_ptr<platform::SerialDevice> NewDevice() {
  platform::MutexLock lock(factory_mutex);
  if (device_factory) return device_factory();
  return std::make_unique<platform::TermiosSerialDevice>();
}

// The line settings of Open's arguments; false for one that the port does not take.
bool LineSettings(int baud, char parity, char data_bits, char stop_bits,
                  platform::SerialLineSettings& out) {
  if (std::find(std::begin(kBaudRates), std::end(kBaudRates), baud) == std::end(kBaudRates)) {
    return false;
  }
  out.baud = baud;
  switch (parity) {
    case 'E':
    case 'e':
      out.parity = platform::SerialParity::kEven;
      break;
    case 'N':
    case 'n':
      out.parity = platform::SerialParity::kNone;
      break;
    case 'O':
    case 'o':
      out.parity = platform::SerialParity::kOdd;
      break;
    default:
      return false;
  }
  if (data_bits != '7' && data_bits != '8') return false;
  // The digits are consecutive characters, so '7' - '0' gives 7.
  out.data_bits = data_bits - '0';
  if (stop_bits != '1' && stop_bits != '2') return false;
  out.stop_bits = stop_bits - '0';
  return true;
}

}  // namespace

std::string ComPortStatusText(const platform::SerialStatus& status) {
  return FormatText("COMSTAT [cbInQue = %d,cbOutQue = %d, ctsHold = %d,DsrHold = %d]",
                    status.input_queued, status.output_queued, status.cts_hold ? 1 : 0,
                    status.dsr_hold ? 1 : 0);
}

ComPort::ComPort() = default;

ComPort::~ComPort() { Close(); }

void ComPort::SetDeviceFactoryForTesting(SerialDeviceFactory factory) {
  platform::MutexLock lock(factory_mutex);
  device_factory = std::move(factory);
}

void ComPort::SetHangUpTimesForTesting(uint32_t guard_ms, uint32_t answer_ms) {
  guard_time_ms = guard_ms != 0 ? guard_ms : kComGuardTimeMs;
  hang_up_answer_ms = answer_ms != 0 ? answer_ms : kComHangUpAnswerMs;
}

bool ComPort::Open(int port, int baud, char parity, char data_bits, char stop_bits) {
  if (IsOpen() && !Close()) return false;
  reader_started_.Pulse();
  // Close leaves reader_stop_ set. It must be unset again before the new reader thread waits on
  // it, or that thread would end at once.
  reader_stop_.Pulse();
  if (port < 1 || port > 255) return false;
  device_ = NewDevice();
  if (!device_->Open(DialDevicePath(CurrentSettings(), port))) return false;
  platform::SerialLineSettings settings;
  // The device is already open here, so refused settings must close it again. No reader has
  // started yet, and Close therefore waits for none.
  if (!LineSettings(baud, parity, data_bits, stop_bits, settings) ||
      !device_->Configure(settings)) {
    Close();
    return false;
  }
  reader_ = std::make_unique<platform::WorkerThread>();
  if (!reader_->Create([this] { ReaderThread(); })) {
    Close();
    return false;
  }
  // The reader reports its start only after its first look at the lines, so once Open returns,
  // carrier changes are compared with a known state.
  reader_->Resume();
  // The dial backup thread opens the port; it has no window messages to keep flowing.
  platform::WaitForEvents({&reader_started_}, platform::kInfinite);
  return true;
}

bool ComPort::Close() {
  if (!IsOpen()) return true;
  reader_stop_.Set();
  // Only a reader that has reported its start is waited for; after refused settings reader_ is
  // still null.
  if (reader_started_.IsSet()) reader_->WaitForExit(platform::kInfinite);
  reader_started_.Reset();
  reader_.reset();
  return device_->Close();
}

bool ComPort::IsOpen() const { return device_ != nullptr && device_->IsOpen(); }

void ComPort::SetAbortEvent(platform::Event* event) { abort_ = event; }

// The abort event comes first when there is one, so `other` is at index 1 with it and at index 0
// without it. Callers therefore compare the woken pointer with abort_ rather than trust a fixed
// index.
std::vector<platform::Event*> ComPort::AbortAnd(platform::Event* other) const {
  std::vector<platform::Event*> events;
  if (abort_ != nullptr) events.push_back(abort_);
  if (other != nullptr) events.push_back(other);
  return events;
}

void ComPort::ReaderThread() {
  platform::ModemLines seen = device_->GetModemLines();
  reader_started_.Set();
  for (;;) {
    // Ends on the reader stop, on the abort and when the device fails.
    if (device_->WaitForLineChange(AbortAnd(&reader_stop_), seen, platform::kInfinite) !=
        platform::kSerialLinesChanged) {
      return;
    }
    platform::ModemLines now = device_->GetModemLines();
    // Only carrier detect is passed on. The event is auto-reset: it stays set until one wait takes
    // it, so a wait may be woken by a change that came before it began.
    if (now.dcd != seen.dcd) carrier_changed_.Set();
    seen = now;
  }
}

ComResult ComPort::Write(const char* data, size_t count, uint32_t timeout_ms) {
  // 5000 bytes become 4095, while exactly 4096 pass this line uncut.
  if (count > kComTransmitBufferSize) count = kComTransmitBufferSize - 1;
  transmit_.assign(data, count);
  return WriteBuffer(count, timeout_ms);
}

ComResult ComPort::WriteText(const std::string& text, uint32_t timeout_ms) {
  return Write(text.data(), text.size(), timeout_ms);
}

ComResult ComPort::WriteBuffer(size_t count, uint32_t timeout_ms) {
  if (count == 0) return kComDone;
  platform::SerialStatus status;
  if (!IsOpen() || !device_->GetStatus(status)) return kComError;
  // With 4000 bytes still queued the room is 96, so a write of 100 bytes is cut to 95 and one of
  // 96 goes out whole.
  const int room = static_cast<int>(kComTransmitBufferSize) - status.output_queued;
  if (static_cast<int>(count) > room) {
    // Nothing fits while the queue is this full.
    if (room <= 1) return kComError;
    count = static_cast<size_t>(room - 1);
  }
  switch (device_->Write(transmit_.data(), count, timeout_ms, AbortAnd(nullptr))) {
    case platform::SerialWriteResult::kDone:
      return kComDone;
    case platform::SerialWriteResult::kAborted:
      return kComAborted;
    case platform::SerialWriteResult::kTimedOut:
      // The status is fetched again so that the log shows the queue as the time-out left it, not
      // as it was before the write.
      device_->GetStatus(status);
      GetLogger().Log("TIMED OUT! on TRANSMIT!! [%s]\n", ComPortStatusText(status).c_str());
      return kComTimeout;
    case platform::SerialWriteResult::kFailed:
      break;
  }
  return kComError;
}

int ComPort::BytesWaiting() {
  platform::SerialStatus status;
  if (!IsOpen() || !device_->GetStatus(status)) return 0;
  return status.input_queued;
}

std::string ComPort::Read(int maximum) {
  platform::SerialStatus status;
  if (!IsOpen() || !device_->GetStatus(status) || status.line_errors) return "";
  // With 1500 bytes waiting and no maximum, one call returns 1023 and leaves 477 for the next.
  int count = std::min(status.input_queued, kComReadChunk);
  if (maximum != -1) count = std::min(count, maximum);
  if (count <= 0) return "";
  std::string bytes(static_cast<size_t>(count), '\0');
  int read = device_->Read(bytes.data(), bytes.size());
  // A negative count from the device becomes an empty string instead of a huge size.
  bytes.resize(static_cast<size_t>(std::max(read, 0)));
  return bytes;
}

void ComPort::PurgeInput() {
  if (IsOpen()) device_->PurgeInput();
}

ComResult ComPort::WaitAbort(uint32_t timeout_ms) {
  return platform::WaitForEvents(AbortAnd(nullptr), timeout_ms) == 0 ? kComAborted : kComTimeout;
}

ComResult ComPort::WaitForActivity(uint32_t timeout_ms) {
  // A closed port has neither input nor carrier to wait for, so this becomes a pause that only the
  // abort event cuts short.
  if (!IsOpen()) return WaitAbort(timeout_ms);
  std::vector<platform::Event*> events = AbortAnd(&carrier_changed_);
  int woken = device_->WaitForInput(events, timeout_ms);
  if (woken == platform::kSerialInputReady) return kComDone;
  if (woken >= 0) return events[woken] == abort_ ? kComAborted : kComDone;
  return kComTimeout;
}

ComResult ComPort::WaitForCarrierChange(uint32_t timeout_ms) {
  std::vector<platform::Event*> events = AbortAnd(&carrier_changed_);
  int woken = platform::WaitForEvents(events, timeout_ms);
  if (woken < 0) return kComTimeout;
  return events[woken] == abort_ ? kComAborted : kComDone;
}

// Tests the line itself on every round, so a leftover carrier_changed_ costs one extra round and
// cannot give a wrong answer. The time left shrinks with each round, which keeps the whole wait
// within timeout_ms.
bool ComPort::WaitForCarrier(uint32_t timeout_ms) {
  const uint32_t start = platform::TickCount();
  for (;;) {
    if (IsCarrierOn()) return true;
    uint32_t left = platform::TicksRemaining(start, timeout_ms);
    if (left == 0 || WaitForCarrierChange(left) == kComAborted) return false;
  }
}

ComResult ComPort::SendCommand(const std::string& command, bool closing_cr) {
  if (!closing_cr) {
    PurgeInput();
    return WriteText(command, kComCommandWriteMs);
  }
  ComResult written = WriteText(command, kComCommandWriteMs);
  if (written != kComDone) return written;
  if (WaitAbort(kComEchoPauseMs) == kComAborted) return kComAborted;
  // The purge has to come before the CR: the modem acts on the command only at the CR, so the echo
  // is dropped and the answer is not.
  PurgeInput();
  return Write("\r", 1, kComCommandWriteMs);
}

ComResult ComPort::ReadUntil(uint32_t timeout_ms,
                             const std::function<bool(const std::string&)>& enough) {
  const uint32_t start = platform::TickCount();
  for (;;) {
    uint32_t left = platform::TicksRemaining(start, timeout_ms);
    if (left == 0) return kComTimeout;
    ComResult woken = WaitForActivity(left);
    if (woken != kComDone) return woken;
    // A wake for a carrier change may bring no bytes; `enough` then sees an empty string and the
    // wait goes on with the time that is left.
    if (enough(Read())) return kComDone;
  }
}

// From "\r\nOK\r\n" the first LF is skipped because the line is still empty, and the second ends
// the line "OK". After a time-out `line` holds what had come so far.
ComResult ComPort::ReadLine(uint32_t timeout_ms, std::string& line) {
  line.clear();
  return ReadUntil(timeout_ms, [&line](const std::string& bytes) {
    for (char byte : bytes) {
      if (byte == '\r') continue;
      if (byte != '\n') {
        line += byte;
      } else if (!line.empty()) {
        return true;
      }
    }
    return false;
  });
}

// The text is gathered over several reads, so an "O" and a "K" that arrive separately still match.
ComResult ComPort::ReadResponse(uint32_t timeout_ms) {
  std::string collected;
  return ReadUntil(timeout_ms, [&collected](const std::string& bytes) {
    // Each read counts as a text, up to its first NUL.
    collected += bytes.c_str();
    return collected.find("OK") != std::string::npos || collected.find("0\r") != std::string::npos;
  });
}

bool ComPort::SetDtr() { return IsOpen() && device_->SetDtr(true); }

bool ComPort::ClearDtr() { return IsOpen() && device_->SetDtr(false); }

bool ComPort::IsDsrOn() { return IsOpen() && device_->GetModemLines().dsr; }

bool ComPort::IsCtsOn() { return IsOpen() && device_->GetModemLines().cts; }

bool ComPort::IsCarrierOn() { return IsOpen() && device_->GetModemLines().dcd; }

// Succeeds only when carrier detect is off within kComCarrierDropMs and the modem then answers. On
// failure, time-out and abort alike DTR is raised again, so that the modem can take further
// commands.
bool ComPort::DropDtrHangUp() {
  ClearDtr();
  bool result = false;
  const uint32_t start = platform::TickCount();
  for (;;) {
    if (!IsCarrierOn()) {
      result = ReadResponse(hang_up_answer_ms) == kComDone;
      break;
    }
    uint32_t left = platform::TicksRemaining(start, kComCarrierDropMs);
    if (left == 0 || WaitForCarrierChange(left) == kComAborted) break;
  }
  SetDtr();
  return result;
}

bool ComPort::HangUp() {
  if (DropDtrHangUp()) return true;
  if (WaitAbort(guard_time_ms) == kComAborted) return false;
  SendCommand("+++", false);
  if (WaitAbort(guard_time_ms) == kComAborted) return false;
  // The purge inside SendCommand also drops an "OK" to the escape that has come by then, so it is
  // not taken for the answer to ATH0.
  SendCommand("ATH0", true);
  return ReadResponse(hang_up_answer_ms) == kComDone;
}

}  // namespace qvx

// SerialDevice: what the COM port driver needs of a serial port, behind one interface so that
// tests can give the port modem lines that a pseudo-terminal does not have. TermiosSerialDevice is
// the real one: a tty device path in raw mode, non-blocking, with the modem lines through the
// TIOCM ioctls. One owner thread uses a device, except WaitForLineChange and GetModemLines, which
// one watching thread may call beside it. Not copyable.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/event.h"

namespace qvx::platform {

// WaitForInput and WaitForLineChange results besides an event index, kWaitTimeout and
// kWaitFailed.
inline constexpr int kSerialInputReady = -10;
inline constexpr int kSerialLinesChanged = -11;

enum class SerialParity { kNone, kEven, kOdd };

struct SerialLineSettings {
  int baud = 19200;
  SerialParity parity = SerialParity::kEven;
  int data_bits = 7;  // 7 or 8
  int stop_bits = 1;  // 1 or 2
};

// The modem status lines; a device that cannot report them reads them as off.
struct ModemLines {
  bool dsr = false;
  bool cts = false;
  bool dcd = false;
  bool ri = false;

  bool operator==(const ModemLines&) const = default;
};

// The state of the queues and the flow control, and whether line errors (framing, parity,
// overrun) were seen since the last status.
struct SerialStatus {
  int input_queued = 0;
  int output_queued = 0;
  bool cts_hold = false;
  bool dsr_hold = false;
  bool line_errors = false;
};

enum class SerialWriteResult { kDone, kFailed, kTimedOut, kAborted };

class SerialDevice {
 public:
  SerialDevice() = default;
  virtual ~SerialDevice() = default;
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // Opens an existing device for reading and writing, not shared with other openers. False, with
  // the errno kept in error(), when it cannot be opened.
  virtual bool Open(const std::string& path) = 0;
  // False when closing failed; the device counts as closed in either case.
  virtual bool Close() = 0;
  virtual bool IsOpen() const = 0;
  // Raw mode with `settings`, reads that return at once, CTS output flow control, DTR and RTS on.
  virtual bool Configure(const SerialLineSettings& settings) = 0;

  // What has arrived, at most `size` bytes, without waiting: the count, 0 when nothing has.
  virtual int Read(char* buffer, size_t size) = 0;
  virtual bool GetStatus(SerialStatus& status) = 0;
  // Writes every byte and waits until the output queue has drained; ends early when one of
  // `events` is set. Unsent output is discarded after a time-out or an abort.
  virtual SerialWriteResult Write(const char* data, size_t size, uint32_t timeout_ms,
                                  const std::vector<Event*>& events) = 0;
  // Discards what has arrived and not been read.
  virtual void PurgeInput() = 0;

  // The lines as they are now; all off when they cannot be read.
  virtual ModemLines GetModemLines() = 0;
  virtual bool SetDtr(bool on) = 0;

  // Waits until input is waiting or one of `events` is set: kSerialInputReady, the event's index,
  // kWaitTimeout or kWaitFailed.
  virtual int WaitForInput(const std::vector<Event*>& events, uint32_t timeout_ms) = 0;
  // Waits until the lines differ from `seen` or one of `events` is set: kSerialLinesChanged, the
  // event's index, kWaitTimeout or kWaitFailed.
  virtual int WaitForLineChange(const std::vector<Event*>& events, const ModemLines& seen,
                                uint32_t timeout_ms) = 0;

  // errno of the last failed operation.
  int error() const { return error_; }

 protected:
  void set_error(int error) { error_ = error; }

 private:
  int error_ = 0;
};

// The termios settings for `settings` over `base`: raw, no software flow control, CTS output
// flow control, the receiver on, modem control ignored for the line (the driver watches carrier
// detect itself) and DTR dropped at the last close. False for a baud rate without a speed.
bool BuildTermios(const SerialLineSettings& settings, const termios& base, termios& out);

class TermiosSerialDevice : public SerialDevice {
 public:
  // How often the lines are read while a line change is awaited: the tty layer has no wait for a
  // line change that an event can end.
  static constexpr uint32_t kLinePollMs = 10;

  TermiosSerialDevice() = default;
  ~TermiosSerialDevice() override;

  bool Open(const std::string& path) override;
  bool Close() override;
  bool IsOpen() const override { return fd_ >= 0; }
  bool Configure(const SerialLineSettings& settings) override;
  int Read(char* buffer, size_t size) override;
  bool GetStatus(SerialStatus& status) override;
  SerialWriteResult Write(const char* data, size_t size, uint32_t timeout_ms,
                          const std::vector<Event*>& events) override;
  void PurgeInput() override;
  ModemLines GetModemLines() override;
  bool SetDtr(bool on) override;
  int WaitForInput(const std::vector<Event*>& events, uint32_t timeout_ms) override;
  int WaitForLineChange(const std::vector<Event*>& events, const ModemLines& seen,
                        uint32_t timeout_ms) override;

 private:
  // False, with every line off, when the device cannot report them.
  bool ReadLines(ModemLines& lines);
  // Line errors counted by the driver since the last call; false when it does not count them.
  bool TakeLineErrors();

  int fd_ = -1;
  bool cts_flow_ = false;
  int baud_ = 19200;
  uint64_t error_count_ = 0;
};

}  // namespace qvx::platform

// ComPort: the COM port driver under the dial backup server, which talks through it to a
// Hayes-compatible modem. It opens port n (the device path that Dial.DevicePattern gives for n)
// with its line settings, keeps a reader thread that watches the modem lines, writes with a
// time-out, reads what has arrived without blocking, reads the modem's answer lines, reports DSR,
// CTS and carrier detect, raises and drops DTR and hangs the modem up. Every wait also ends when
// the owner's abort event is set.
// One owner thread calls the operations; Open and Close may also come from the thread that owns
// the owner. The reader thread touches only the device's lines and the port's events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/serial_device.h"
#include "platform/worker_thread.h"

namespace qvx {

// Results of the waiting operations (ComResult).
enum ComResult : int {
  kComDone = 0,
  kComError = 1,  // the port refused the operation
  kComTimeout = 5,
  kComAborted = 6,  // the abort event was set
};

// More bytes than the transmit buffer holds are cut to one less than it holds.
inline constexpr size_t kComTransmitBufferSize = 4096;
// The most one read takes.
inline constexpr int kComReadChunk = 1023;
// Time-out of every write of a modem command, and the pause before the closing CR in which the
// modem's echo of the command arrives (it is then dropped).
inline constexpr uint32_t kComCommandWriteMs = 5000;
inline constexpr uint32_t kComEchoPauseMs = 40;
// After DTR has dropped: how long carrier detect may take to go, and how long the modem may take
// to answer a hang-up.
inline constexpr uint32_t kComCarrierDropMs = 300;
inline constexpr uint32_t kComHangUpAnswerMs = 2000;
// The silence before and after the escape to command mode.
inline constexpr uint32_t kComGuardTimeMs = 1500;

using SerialDeviceFactory = std::function<std::unique_ptr<platform::SerialDevice>()>;

class ComPort {
 public:
  ComPort();
  // Closes the port.
  virtual ~ComPort();
  ComPort(const ComPort&) = delete;
  ComPort& operator=(const ComPort&) = delete;

  // Port 1 to 255; baud 300, 1200, 2400, 9600, 19200 or 115200; parity 'E', 'N' or 'O' (either
  // case); data bits '7' or '8'; stop bits '1' or '2'. An open port is closed first. False when
  // the port cannot be opened or configured; the port is then closed.
  bool Open(int port, int baud, char parity, char data_bits, char stop_bits);
  // Stops the reader thread and closes the device; true when the port is closed afterwards (also
  // when it was not open).
  bool Close();
  bool IsOpen() const;
  // From now on every wait also ends when `event` is set. The owner keeps it alive and sets it
  // before Open.
  void SetAbortEvent(platform::Event* event);

  // Write and WriteText send at most kComTransmitBufferSize bytes (more are cut to one less) and
  // wait until they have left the port.
  ComResult Write(const char* data, size_t count, uint32_t timeout_ms);
  ComResult WriteText(const std::string& text, uint32_t timeout_ms);
  // Received bytes waiting in the driver; 0 when the port cannot tell.
  int BytesWaiting();
  // What has arrived, at most `maximum` bytes (-1: no maximum) and kComReadChunk. Nothing, this
  // once, after a line error.
  std::string Read(int maximum = -1);
  void PurgeInput();

  // kComAborted when the abort event is set within the time, else kComTimeout.
  ComResult WaitAbort(uint32_t timeout_ms);
  // kComDone as soon as bytes are waiting or carrier detect has changed, kComAborted or
  // kComTimeout: the owner's wait for a reply that the carrier's loss must end.
  ComResult WaitForActivity(uint32_t timeout_ms);
  // True as soon as carrier detect is on within the time; false on the abort.
  bool WaitForCarrier(uint32_t timeout_ms);

  // Sends a modem command, with a closing CR when asked; the modem's echo is dropped.
  ComResult SendCommand(const std::string& command, bool closing_cr);
  // The next non-empty line (CR dropped, LF ends it; what follows in the same read is dropped):
  // kComDone, kComTimeout or kComAborted.
  ComResult ReadLine(uint32_t timeout_ms, std::string& line);
  // Waits for "OK" or its numeric form "0\r": kComDone, kComTimeout or kComAborted.
  ComResult ReadResponse(uint32_t timeout_ms);

  bool SetDtr();
  bool ClearDtr();
  // The modem status lines; false when the port is closed or cannot report them.
  bool IsDsrOn();
  bool IsCtsOn();
  bool IsCarrierOn();

  // Drops DTR until carrier detect has gone and the modem has answered, then raises it again.
  bool DropDtrHangUp();
  // DropDtrHangUp, else the escape "+++" between two guard times and "ATH0".
  bool HangUp();

  // Devices for the following Opens (an empty function restores the termios device).
  static void SetDeviceFactoryForTesting(SerialDeviceFactory factory);
  // Replaces kComGuardTimeMs and kComHangUpAnswerMs (0, 0 restores them).
  static void SetHangUpTimesForTesting(uint32_t guard_ms, uint32_t answer_ms);

 private:
  ComResult WriteBuffer(size_t count, uint32_t timeout_ms);
  // Reads until `enough` says so of what one read brought (kComDone), or the abort or time-out.
  ComResult ReadUntil(uint32_t timeout_ms, const std::function<bool(const std::string&)>& enough);
  // The abort event, when there is one, followed by `other`.
  std::vector<platform::Event*> AbortAnd(platform::Event* other) const;
  ComResult WaitForCarrierChange(uint32_t timeout_ms);
  void ReaderThread();

  std::unique_ptr<platform::SerialDevice> device_;
  platform::Event* abort_ = nullptr;
  std::unique_ptr<platform::WorkerThread> reader_;
  // Set by the reader thread.
  platform::Event carrier_changed_{platform::Event::Mode::kAutoReset};
  platform::Event reader_started_{platform::Event::Mode::kManualReset};
  platform::Event reader_stop_{platform::Event::Mode::kManualReset};
  std::string transmit_;
};

// "COMSTAT [cbInQue = %d,cbOutQue = %d, ctsHold = %d,DsrHold = %d]" of `status`.
std::string ComPortStatusText(const platform::SerialStatus& status);

}  // namespace qvx

// ModemLineDevice: the serial device of the dial tests. Its bytes go through the real termios
// device on a pseudo-terminal, which has no modem lines; the lines come from the far end over a
// line channel, a Unix stream socket of text lines: the far end sends "dsr=1 cts=1 dcd=0 ri=0"
// whenever its lines change (and once when the device connects), the device sends "dtr=0" and
// "dtr=1". Used like every SerialDevice: one owner thread, and one watching thread for the lines.
#pragma once

#include <string>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/serial_device.h"

namespace qvx::testing {

class ModemLineDevice : public platform::TermiosSerialDevice {
 public:
  // Connects to the line channel listening at `channel_path` when the device opens.
  explicit ModemLineDevice(std::string channel_path);
  ~ModemLineDevice() override;

  // Opens the pty and connects the channel, then waits for the far end's first lines.
  bool Open(const std::string& path) override;
  bool Close() override;
  // The settings with 8 data bits and no parity, the only character format a pty keeps (a Linux
  // pty may refuse parity outright).
  bool Configure(const platform::SerialLineSettings& settings) override;
  platform::ModemLines GetModemLines() override;
  bool SetDtr(bool on) override;
  int WaitForLineChange(const std::vector<platform::Event*>& events,
                        const platform::ModemLines& seen, uint32_t timeout_ms) override;

 private:
  // Takes what the channel holds into the lines; false once the far end has gone.
  bool DrainLocked() REQUIRES(mutex_);

  const std::string channel_path_;
  platform::Mutex mutex_;
  int channel_ GUARDED_BY(mutex_) = -1;
  bool channel_open_ GUARDED_BY(mutex_) = false;
  bool lines_known_ GUARDED_BY(mutex_) = false;
  std::string pending_ GUARDED_BY(mutex_);
  platform::ModemLines lines_ GUARDED_BY(mutex_);
  // Set whenever lines come in, so the watching thread also learns of lines that the owner
  // thread took from the channel (the channel is then no longer readable).
  platform::Event lines_taken_{platform::Event::Mode::kAutoReset};
};

// Makes the following ComPort Opens use a ModemLineDevice on `channel_path`; an empty path
// restores the termios device.
void UseModemLineDevice(const std::string& channel_path);

}  // namespace qvx::testing

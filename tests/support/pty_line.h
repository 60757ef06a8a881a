// PtyLine: the far end of a serial line for the COM port's tests. A pseudo-terminal carries the
// bytes: its server end is <folder>/ttyS0, so Dial.DevicePattern <folder>/ttyS%d makes it COM port
// 1. A line channel at <folder>/lines.sock (see ModemLineDevice) carries the modem lines: the test
// sets DSR, CTS, DCD and RI and sees DTR. One test thread drives it; a thread of its own serves the
// channel.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "platform/mutex.h"
#include "platform/serial_device.h"

namespace qvx::testing {

class PtyLine {
 public:
  explicit PtyLine(const std::string& folder);
  ~PtyLine();
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  std::string device_pattern() const { return folder_ + "/ttyS%d"; }
  std::string channel_path() const { return folder_ + "/lines.sock"; }

  void SetLines(const platform::ModemLines& lines);
  // DTR as the device last reported it; on until it says otherwise.
  bool dtr() const { return dtr_; }
  // How many times the device has dropped DTR.
  int dtr_drops() const { return dtr_drops_; }

  void Send(const std::string& bytes);
  // What the server sent: at least `count` bytes, or what came within `timeout_ms`.
  std::string Receive(size_t count, int timeout_ms = 5000);

 private:
  void ServeChannel();
  void SendLinesLocked() REQUIRES(mutex_);

  const std::string folder_;
  int master_ = -1;
  int slave_ = -1;  // kept open, so the line stays up while the server's end is closed
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  platform::Mutex mutex_;
  int connection_ GUARDED_BY(mutex_) = -1;
  platform::ModemLines lines_ GUARDED_BY(mutex_){true, true, false, false};
  std::atomic<bool> dtr_{true};
  std::atomic<int> dtr_drops_{0};
  std::thread channel_thread_;
};

}  // namespace qvx::testing

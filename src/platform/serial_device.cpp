/*
 * Drives a tty through one non-blocking descriptor: reads and writes return at once, and waiting
 * is left to WaitForEvents, so that the caller's events can end it. Open takes the port for this
 * process, Configure then sets the line and records the baud rate and flow control that Write and
 * GetStatus rely on, and Close gives the exclusive mode back. A call that waits more than once
 * notes its start and gives each later wait only the time that remains.
 */
#include "platform/serial_device.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <span>

#include "platform/tick.h"

namespace qvx::platform {
namespace {

struct Speed {
  int baud;
  speed_t speed;
};

constexpr Speed kSpeeds[] = {{300, B300},     {1200, B1200},   {2400, B2400},
                             {4800, B4800},   {9600, B9600},   {19200, B19200},
                             {38400, B38400}, {57600, B57600}, {115200, B115200}};

}  // namespace

// Looks the speed up before touching out, so an unlisted baud rate leaves the caller's structure
// as it was. Any data_bits other than 7 gives 8 bits, and any stop_bits other than 2 gives one.
bool BuildTermios(const SerialLineSettings& settings, const termios& base, termios& out) {
  const Speed* speed = std::find_if(std::begin(kSpeeds), std::end(kSpeeds),
                                    [&](const Speed& s) { return s.baud == settings.baud; });
  if (speed == std::end(kSpeeds)) return false;
  out = base;
  cfmakeraw(&out);
  // cfmakeraw leaves some input and control flags as base had them, so each bit decided here is
  // cleared first; otherwise a setting of the port's previous user, such as odd parity or two stop
  // bits, would survive.
  out.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  out.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CMSPAR);
  out.c_cflag |= settings.data_bits == 7 ? CS7 : CS8;
  if (settings.parity != SerialParity::kNone) out.c_cflag |= PARENB;
  if (settings.parity == SerialParity::kOdd) out.c_cflag |= PARODD;
  if (settings.stop_bits == 2) out.c_cflag |= CSTOPB;
  out.c_cflag |= CREAD | CLOCAL | HUPCL | CRTSCTS;
  // With both at zero a read returns what is there, or 0 bytes when nothing is.
  out.c_cc[VMIN] = 0;
  out.c_cc[VTIME] = 0;
  cfsetispeed(&out, speed->speed);
  cfsetospeed(&out, speed->speed);
  return true;
}

TermiosSerialDevice::~TermiosSerialDevice() { Close(); }

bool TermiosSerialDevice::Open(const std::string& path) {
  if (IsOpen()) Close();
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    set_error(errno);
    return false;
  }
  // Not shared: other openers are refused by the tty (TIOCEXCL) and by the advisory lock that
  // serial tools take.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
    // flock reports a lock held elsewhere as EWOULDBLOCK; callers see it as a busy device.
    set_error(errno == EWOULDBLOCK ? EBUSY : errno);
    close(fd);
    return false;
  }
  fd_ = fd;
  cts_flow_ = false;
  // Takes the driver's present counts as the baseline, so that errors from before the open do not
  // show in the first status.
  TakeLineErrors();
  return true;
}

bool TermiosSerialDevice::Close() {
  if (fd_ < 0) return true;
  // The exclusive mode stays on the tty while anybody else holds it open.
  ioctl(fd_, TIOCNXCL);
  int result = close(fd_);
  // Forgotten even when close fails: Linux has released the number by then, and closing it again
  // could hit a descriptor that another thread has just opened.
  fd_ = -1;
  if (result != 0) set_error(errno);
  return result == 0;
}

bool TermiosSerialDevice::Configure(const SerialLineSettings& settings) {
  termios base{};
  termios wanted{};
  if (tcgetattr(fd_, &base) != 0) {
    set_error(errno);
    return false;
  }
  if (!BuildTermios(settings, base, wanted)) {
    set_error(EINVAL);
    return false;
  }
  if (tcsetattr(fd_, TCSANOW, &wanted) != 0) {
    set_error(errno);
    return false;
  }
  cts_flow_ = true;
  baud_ = settings.baud;
  // A device without modem control lines cannot raise them; that is no failure here.
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd_, TIOCMBIS, &lines);
  return true;
}

int TermiosSerialDevice::Read(char* buffer, size_t size) {
  ssize_t count = read(fd_, buffer, size);
  if (count >= 0) return static_cast<int>(count);
  if (errno == EAGAIN || errno == EINTR) return 0;
  set_error(errno);
  return -1;
}

bool TermiosSerialDevice::GetStatus(SerialStatus& status) {
  int input = 0;
  int output = 0;
  if (ioctl(fd_, TIOCINQ, &input) != 0 || ioctl(fd_, TIOCOUTQ, &output) != 0) {
    set_error(errno);
    return false;
  }
  status.input_queued = input;
  status.output_queued = output;
  // The hold is inferred: output is queued, CTS flow control is on and CTS is off.
  status.cts_hold = cts_flow_ && output > 0 && !GetModemLines().cts;
  status.dsr_hold = false;  // DSR output flow control stays off
  status.line_errors = TakeLineErrors();
  return true;
}

bool TermiosSerialDevice::TakeLineErrors() {
  serial_icounter_struct counters{};
  if (ioctl(fd_, TIOCGICOUNT, &counters) != 0) return false;
  // The counters only run on, so a changed sum means new errors: going from 3 to 5 gives true, and
  // the next call, still at 5, gives false.
  uint64_t count = static_cast<uint64_t>(counters.frame) + counters.overrun + counters.parity +
                   counters.brk + counters.buf_overrun;
  bool seen = count != error_count_;
  error_count_ = count;
  return seen;
}

// Works in two phases under one time limit: first hand every byte to the tty queue, then wait for
// that queue to empty. An event, a time-out or a failure in the first phase drops what is still
// queued, so no stale tail goes out later.
SerialWriteResult TermiosSerialDevice::Write(const char* data, size_t size, uint32_t timeout_ms,
                                             const std::vector<Event*>& events) {
  const uint32_t start = TickCount();
  auto give_up = [&](SerialWriteResult result) {
    tcflush(fd_, TCOFLUSH);
    return result;
  };
  size_t sent = 0;
  while (sent < size) {
    ssize_t count = write(fd_, data + sent, size - sent);
    if (count > 0) {
      // The queue may take only part: of 100 bytes it may accept 60, and the next pass offers the
      // other 40.
      sent += static_cast<size_t>(count);
      continue;
    }
    if (count < 0 && errno != EAGAIN && errno != EINTR) {
      set_error(errno);
      return give_up(SerialWriteResult::kFailed);
    }
    // Queue full: sleep until it has room. A ready descriptor falls through to another write,
    // which also brings out the error if the line has failed.
    pollfd descriptor{fd_, POLLOUT, 0};
    int woken =
        WaitForEvents(events, std::span<pollfd>(&descriptor, 1), TicksRemaining(start, timeout_ms));
    if (woken >= 0) return give_up(SerialWriteResult::kAborted);
    if (woken == kWaitTimeout) return give_up(SerialWriteResult::kTimedOut);
    if (woken == kWaitFailed) return give_up(SerialWriteResult::kFailed);
  }
  // Drained: wait about as long as the queued bytes take on the line, until none are left.
  for (;;) {
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0) {
      set_error(errno);
      return SerialWriteResult::kFailed;
    }
    // Tested before the time left, so output that drained right at the limit still counts as done.
    if (queued == 0) return SerialWriteResult::kDone;
    uint32_t left = TicksRemaining(start, timeout_ms);
    if (left == 0) return give_up(SerialWriteResult::kTimedOut);
    // Ten bits a character (start, data, parity, stop), at least a millisecond.
    uint32_t line_ms = std::max<uint32_t>(1, static_cast<uint32_t>(queued) * 10000u / baud_);
    if (WaitForEvents(events, {}, std::min(left, line_ms)) >= 0) {
      return give_up(SerialWriteResult::kAborted);
    }
  }
}

void TermiosSerialDevice::PurgeInput() { tcflush(fd_, TCIFLUSH); }

// Touches no member besides reading the descriptor, and leaves error() alone, because the watching
// thread may come through here beside the owner.
bool TermiosSerialDevice::ReadLines(ModemLines& lines) {
  lines = ModemLines{};
  int bits = 0;
  if (ioctl(fd_, TIOCMGET, &bits) != 0) return false;
  lines.dsr = (bits & TIOCM_DSR) != 0;
  lines.cts = (bits & TIOCM_CTS) != 0;
  lines.dcd = (bits & TIOCM_CAR) != 0;
  lines.ri = (bits & TIOCM_RNG) != 0;
  return true;
}

ModemLines TermiosSerialDevice::GetModemLines() {
  ModemLines lines;
  ReadLines(lines);
  return lines;
}

bool TermiosSerialDevice::SetDtr(bool on) {
  int bit = TIOCM_DTR;
  // These requests change only the named bit, so RTS keeps its state.
  if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
    set_error(errno);
    return false;
  }
  return true;
}

int TermiosSerialDevice::WaitForInput(const std::vector<Event*>& events, uint32_t timeout_ms) {
  pollfd descriptor{fd_, POLLIN, 0};
  const uint32_t start = TickCount();
  int woken = WaitForEvents(events, std::span<pollfd>(&descriptor, 1), timeout_ms);
  if (woken != kWaitDescriptorReady) return woken;
  if ((descriptor.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) return kSerialInputReady;
  // A hang-up can leave bytes in the queue; they are reported as input first, so the caller can
  // still read them.
  int queued = 0;
  if (ioctl(fd_, TIOCINQ, &queued) == 0 && queued > 0) return kSerialInputReady;
  // Hung up or failed: nothing more will arrive, so only the events can end the wait.
  return WaitForEvents(events, {}, TicksRemaining(start, timeout_ms));
}

int TermiosSerialDevice::WaitForLineChange(const std::vector<Event*>& events,
                                           const ModemLines& seen, uint32_t timeout_ms) {
  const uint32_t start = TickCount();
  for (;;) {
    ModemLines lines;
    bool readable = ReadLines(lines);
    // Compared before the time is checked, so even a zero time-out looks at the lines once.
    // Unreadable lines compare as all off, which is a change if seen had one on.
    if (lines != seen) return kSerialLinesChanged;
    uint32_t left = TicksRemaining(start, timeout_ms);
    if (left == 0) return kWaitTimeout;
    // Lines that cannot be read never change: only the events can end the wait.
    int woken = WaitForEvents(events, {}, readable ? std::min(left, kLinePollMs) : left);
    if (woken != kWaitTimeout) return woken;
  }
}

}  // namespace qvx::platform

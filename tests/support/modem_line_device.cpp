/*
 * Gives a pseudo-terminal serial device modem lines that travel as text over a Unix socket, while
 * the bytes stay with the termios base class. Open connects the socket and waits for a first
 * report. From then on GetModemLines and WaitForLineChange both read the socket through
 * DrainLocked, which updates the shared line state under mutex_. Either thread may take a report
 * that the other is waiting for, so DrainLocked also sets an event that WaitForLineChange watches.
 */
#include "support/modem_line_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <sstream>

#include "link/com_port.h"
#include "platform/tick.h"

namespace qvx::testing {
namespace {

// How long Open waits for the far end's first lines.
constexpr uint32_t kFirstLinesMs = 10000;

// The zeroed address and the copy limit of one byte less than sun_path keep the path
// NUL-terminated. The caller owns the returned descriptor; -1 means no connection, with nothing
// left open.
int ConnectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// Changes only the lines that `text` names: "dsr=1 cts=0" turns dsr on and cts off and leaves dcd
// and ri as they were. A name without "=1" counts as off.
void ParseLines(const std::string& text, platform::ModemLines& lines) {
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    size_t equals = word.find('=');
    std::string name = word.substr(0, equals);
    bool on = equals != std::string::npos && word.substr(equals + 1) == "1";
    if (name == "dsr") lines.dsr = on;
    if (name == "cts") lines.cts = on;
    if (name == "dcd") lines.dcd = on;
    if (name == "ri") lines.ri = on;
  }
}

}  // namespace

ModemLineDevice::ModemLineDevice(std::string channel_path)
    : channel_path_(std::move(channel_path)) {}

// In a destructor the virtual call reaches this class's own Close, so the channel is closed along
// with the pty.
ModemLineDevice::~ModemLineDevice() { Close(); }

bool ModemLineDevice::Open(const std::string& path) {
  if (!TermiosSerialDevice::Open(path)) return false;
  platform::MutexLock lock(mutex_);
  channel_ = ConnectUnix(channel_path_);
  // A failed connection does not fail Open: the wait below is skipped and the lines keep their
  // default values.
  channel_open_ = channel_ >= 0;
  lines_known_ = false;
  // Half a line left from an earlier connection would otherwise be joined to the first report of
  // this one.
  pending_.clear();
  lines_ = {};
  const uint32_t start = platform::TickCount();
  // Ends at the first whole line, when the far end goes, or after 10000 ms. A report may arrive in
  // pieces, so each pass polls only for the rest: after 4000 ms, for 6000 more.
  for (uint32_t waited = 0; channel_open_ && !lines_known_ && waited < kFirstLinesMs;
       waited = platform::TicksSince(start)) {
    pollfd readable{channel_, POLLIN, 0};
    poll(&readable, 1, static_cast<int>(kFirstLinesMs - waited));
    DrainLocked();
  }
  return true;
}

bool ModemLineDevice::Close() {
  {
    platform::MutexLock lock(mutex_);
    // The -1 set below lets Close run again, as it does when the destructor follows an explicit
    // Close, without closing the descriptor twice.
    if (channel_ >= 0) close(channel_);
    channel_ = -1;
    channel_open_ = false;
  }
  return TermiosSerialDevice::Close();
}

bool ModemLineDevice::Configure(const platform::SerialLineSettings& settings) {
  platform::SerialLineSettings pty_settings = settings;
  pty_settings.data_bits = 8;
  pty_settings.parity = platform::SerialParity::kNone;
  return TermiosSerialDevice::Configure(pty_settings);
}

bool ModemLineDevice::DrainLocked() {
  char buffer[256];
  while (channel_open_) {
    // The caller holds mutex_, so this must not block. A count of 0 means the far end has closed;
    // EAGAIN means that the socket is empty for now.
    ssize_t count = recv(channel_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
      channel_open_ = false;
      break;
    }
    if (count < 0) break;
    pending_.append(buffer, static_cast<size_t>(count));
  }
  // Runs even when the far end has just gone, so its last whole report still counts. With
  // "dsr=1\ncts" pending, "dsr=1" is applied and "cts" waits for the rest of its line.
  for (size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
    ParseLines(pending_.substr(0, end), lines_);
    lines_known_ = true;
    lines_taken_.Set();
    pending_.erase(0, end + 1);
  }
  return channel_open_;
}

platform::ModemLines ModemLineDevice::GetModemLines() {
  platform::MutexLock lock(mutex_);
  DrainLocked();
  return lines_;
}

bool ModemLineDevice::SetDtr(bool on) {
  platform::MutexLock lock(mutex_);
  std::string message = on ? "dtr=1\n" : "dtr=0\n";
  // MSG_NOSIGNAL turns a vanished far end into a false result instead of a SIGPIPE that would end
  // the test process.
  return channel_open_ && send(channel_, message.data(), message.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(message.size());
}

int ModemLineDevice::WaitForLineChange(const std::vector<platform::Event*>& events,
                                       const platform::ModemLines& seen, uint32_t timeout_ms) {
  const uint32_t start = platform::TickCount();
  for (;;) {
    int channel;
    {
      // The lock covers only the look at the lines, not the wait below; otherwise the owner thread
      // could not call GetModemLines or SetDtr meanwhile.
      platform::MutexLock lock(mutex_);
      bool open = DrainLocked();
      // Comparing with `seen` reports a change made before this call at once, and ignores a report
      // that repeats the known state.
      if (lines_ != seen) return platform::kSerialLinesChanged;
      // A socket whose far end has closed stays readable, so watching it would make this loop
      // spin; -1 leaves it out.
      channel = open ? channel_ : -1;
    }
    uint32_t elapsed = platform::TicksSince(start);
    // With a timeout of 500 ms and 200 elapsed, 300 are left; from 500 on, 0. Wakeups without a
    // change therefore do not extend the total wait.
    uint32_t left = timeout_ms == platform::kInfinite ? platform::kInfinite
                    : elapsed >= timeout_ms           ? 0
                                                      : timeout_ms - elapsed;
    if (left == 0) return platform::kWaitTimeout;
    std::vector<platform::Event*> watched = events;
    // Takes the index events.size(), just after the caller's events: with two of them, a result of
    // 2 means that lines were taken. That result and a readable channel lead to another look;
    // other results go back to the caller.
    watched.push_back(&lines_taken_);
    pollfd readable{channel, POLLIN, 0};
    int woken = channel >= 0
                    ? platform::WaitForEvents(watched, std::span<pollfd>(&readable, 1), left)
                    : platform::WaitForEvents(watched, {}, left);
    if (woken != platform::kWaitDescriptorReady && woken != static_cast<int>(events.size())) {
      return woken;
    }
  }
}

void UseModemLineDevice(const std::string& channel_path) {
  if (channel_path.empty()) {
    ComPort::SetDeviceFactoryForTesting(nullptr);
    return;
  }
  // The lambda holds its own copy of the path, so the factory does not depend on the caller's
  // string staying alive.
  ComPort::SetDeviceFactoryForTesting(
      [channel_path] { return std::make_unique<ModemLineDevice>(channel_path); });
}

}  // namespace qvx::testing

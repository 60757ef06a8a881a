/*
 * Plays the far end of a serial line. Send and Receive move bytes through the master side of a
 * pseudo-terminal, while a background thread accepts the device's channel connection and follows
 * its DTR messages. SetLines stores the modem lines and reports them to a connected device; one
 * that connects later gets the stored state on accept. The connection and the lines are shared
 * between the two threads under mutex_, and the DTR values are atomics.
 */
#include "support/pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qvx::testing {

PtyLine::PtyLine(const std::string& folder) : folder_(folder) {
  char name[128] = {};
  openpty(&master_, &slave_, name, nullptr, nullptr);
  termios raw{};
  tcgetattr(slave_, &raw);
  // Raw mode turns off echo, line editing and newline translation, so binary data passes
  // unchanged.
  cfmakeraw(&raw);
  tcsetattr(slave_, TCSANOW, &raw);
  symlink(name, (folder_ + "/ttyS0").c_str());

  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, channel_path().c_str(), sizeof(address.sun_path) - 1);
  bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Listening starts before the constructor returns, so a device opened right afterwards can
  // connect even if the thread has not run yet.
  listen(listener_, 4);
  pipe2(stop_pipe_, O_CLOEXEC);
  channel_thread_ = std::thread([this] { ServeChannel(); });
}

PtyLine::~PtyLine() {
  // The byte wakes the thread from a poll without a timeout. Joining before the closes keeps it
  // from using closed descriptors and lets connection_ be read here without the lock.
  [[maybe_unused]] ssize_t written = write(stop_pipe_[1], "x", 1);
  channel_thread_.join();
  for (int fd : {master_, slave_, listener_, stop_pipe_[0], stop_pipe_[1], connection_}) {
    if (fd >= 0) close(fd);
  }
}

void PtyLine::SendLinesLocked() {
  if (connection_ < 0) return;
  std::string text = std::string("dsr=") + (lines_.dsr ? "1" : "0") +
                     " cts=" + (lines_.cts ? "1" : "0") + " dcd=" + (lines_.dcd ? "1" : "0") +
                     " ri=" + (lines_.ri ? "1" : "0") + "\n";
  send(connection_, text.data(), text.size(), MSG_NOSIGNAL);
}

void PtyLine::SetLines(const platform::ModemLines& lines) {
  platform::MutexLock lock(mutex_);
  lines_ = lines;
  SendLinesLocked();
}

void PtyLine::ServeChannel() {
  std::string pending;
  for (;;) {
    int connection;
    {
      // Only this thread changes connection_ while it runs, so the copy stays valid for the whole
      // pass without the lock.
      platform::MutexLock lock(mutex_);
      connection = connection_;
    }
    pollfd watched[] = {
        {stop_pipe_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {connection, POLLIN, 0}};
    if (poll(watched, connection >= 0 ? 3 : 2, -1) < 0) continue;
    if (watched[0].revents != 0) return;
    if (watched[1].revents != 0) {
      // A newly opened device replaces the previous one.
      platform::MutexLock lock(mutex_);
      if (connection_ >= 0) close(connection_);
      connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      pending.clear();
      SendLinesLocked();
      // `connection` and watched[2] still refer to the replaced connection, so the pass starts
      // over.
      continue;
    }
    char buffer[64];
    ssize_t count = recv(connection, buffer, sizeof buffer, 0);
    if (count <= 0) {
      platform::MutexLock lock(mutex_);
      close(connection_);
      connection_ = -1;
      continue;
    }
    pending.append(buffer, static_cast<size_t>(count));
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      bool on = pending.substr(0, end) == "dtr=1";
      // Counts only the change from on to off: from the initial on, "dtr=0", "dtr=0", "dtr=1",
      // "dtr=0" make two drops.
      if (dtr_ && !on) ++dtr_drops_;
      dtr_ = on;
      pending.erase(0, end + 1);
    }
  }
}

void PtyLine::Send(const std::string& bytes) {
  [[maybe_unused]] ssize_t written = write(master_, bytes.data(), bytes.size());
}

std::string PtyLine::Receive(size_t count, int timeout_ms) {
  std::string received;
  // One deadline covers all reads, so bytes that trickle in do not extend the wait. The result can
  // exceed `count`, since a read takes whatever is there, up to 8192 bytes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (received.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{master_, POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[8192];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

}  // namespace qvx::testing

/*
 * Carries a signal out of its handler through a socket pair: the handler writes to end 0, and a
 * notifier watching end 1 drains it and calls on_signal from the event loop.
 */
#include "console/termination_signals.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <csignal>

namespace qvx {
namespace {

// The handler only writes one byte into this pair; the notifier reads it on the UI thread.
int signal_pipe[2] = {-1, -1};

// Uses only write, which is allowed in a signal handler. The pair does not block, so with a full
// buffer the byte is dropped, but those already waiting still wake the reader.
void OnTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(signal_pipe[0], &byte, 1);
}

}  // namespace

bool InstallTerminationSignals(QObject* context, std::function<void()> on_signal) {
  if (signal_pipe[0] < 0 &&
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signal_pipe) != 0) {
    return false;
  }
  auto* notifier = new QSocketNotifier(signal_pipe[1], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [on_signal] {
    char bytes[16];
    // Empties the pair, so signals that pile up before this point lead to a single call.
    while (::read(signal_pipe[1], bytes, sizeof bytes) > 0) {
    }
    on_signal();
  });
  // The handlers go in last, once the pair and its reader exist.
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigaction(signal, &action, nullptr) != 0) return false;
  }
  return true;
}

}  // namespace qvx

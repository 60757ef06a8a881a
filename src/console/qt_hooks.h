// The console's side of the platform seams. Window messages that any thread posts through
// platform::PostWindowMessage become WindowMessageEvents queued to the traffic view's window
// (TrafficViewWindow) on the user-interface thread; the message pump that waiting code runs
// processes the pending Qt events, blocking in the event loop while there are none. Thread-safe;
// the pump runs on the user-interface thread.
#pragma once

#include <QEvent>
#include <QObject>
#include <cstdint>

#include "shared/window_messages.h"

namespace qvx {

// One posted window message.
class WindowMessageEvent : public QEvent {
 public:
  static QEvent::Type EventType();

  WindowMessageEvent(uint32_t message, uintptr_t wparam, intptr_t lparam);

  uint32_t message() const { return message_; }
  uintptr_t wparam() const { return wparam_; }
  intptr_t lparam() const { return lparam_; }

 private:
  uint32_t message_;
  uintptr_t wparam_;
  intptr_t lparam_;
};

// Queues a WindowMessageEvent to `receiver` (any thread).
void PostWindowMessageTo(QObject* receiver, uint32_t message, uintptr_t wparam = 0,
                         intptr_t lparam = 0);

// Makes `window` the receiver of the messages posted through platform::PostWindowMessage;
// nullptr drops them again. A window must be taken out before it is destroyed.
void SetTrafficViewWindow(QObject* window);
QObject* TrafficViewWindow();

// Installs the pump that processes pending Qt events, or waits in the event loop for the next one
// or for the waiting thread's wake-up; it reports a quit request (and consumes it) by returning
// false.
void InstallMessagePump();

}  // namespace qvx

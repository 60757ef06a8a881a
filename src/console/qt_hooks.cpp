/*
 * Connects the platform layer to Qt in both directions. A message posted on any thread goes
 * through PostToTrafficView, which queues it as a WindowMessageEvent to the registered window;
 * code that waits runs PumpMessages, which lets such events be delivered meanwhile.
 */
#include "console/qt_hooks.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include "platform/message_pump.h"
#include "platform/mutex.h"
#include "platform/window_message_sink.h"

namespace qvx {
namespace {

platform::Mutex window_mutex;
QObject* traffic_view_window GUARDED_BY(window_mutex) = nullptr;

void PostToTrafficView(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  // Held across the post, so once SetTrafficViewWindow(nullptr) has returned no thread can still
  // be posting to the old window. Messages without a window are dropped.
  platform::MutexLock lock(window_mutex);
  if (traffic_view_window != nullptr) {
    PostWindowMessageTo(traffic_view_window, message, wparam, lparam);
  }
}

// Takes a quit request out of the events processed while it is installed.
class QuitWatcher : public QObject {
 public:
  QuitWatcher() { QCoreApplication::instance()->installEventFilter(this); }
  ~QuitWatcher() override { QCoreApplication::instance()->removeEventFilter(this); }

  bool quit_seen() const { return quit_seen_; }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
      quit_seen_ = true;
      // Returning true keeps the quit from reaching the application; PumpMessages reports it
      // instead.
      return true;
    }
    return false;
  }

 private:
  bool quit_seen_ = false;
};

// Processes the pending events, or blocks in the event loop until one arrives; a readable
// `wake_fd` counts as one.
bool PumpMessages(int wake_fd) {
  QuitWatcher watcher;
  // Serves only to end the wait: nothing is connected to it and the descriptor is not read here.
  QSocketNotifier wake(static_cast<qintptr>(wake_fd), QSocketNotifier::Read);
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  return !watcher.quit_seen();
}

}  // namespace

QEvent::Type WindowMessageEvent::EventType() {
  // Registered once on first use; a static local is initialised safely even when two threads post
  // first together.
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

WindowMessageEvent::WindowMessageEvent(uint32_t message, uintptr_t wparam, intptr_t lparam)
    : QEvent(EventType()), message_(message), wparam_(wparam), lparam_(lparam) {}

void PostWindowMessageTo(QObject* receiver, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  // The event must be on the heap, as Qt's queue takes ownership and deletes it.
  QCoreApplication::postEvent(receiver, new WindowMessageEvent(message, wparam, lparam));
}

void SetTrafficViewWindow(QObject* window) {
  {
    platform::MutexLock lock(window_mutex);
    traffic_view_window = window;
  }
  platform::SetWindowMessageSink(window != nullptr ? PostToTrafficView
                                                   : platform::WindowMessageSink());
}

QObject* TrafficViewWindow() {
  platform::MutexLock lock(window_mutex);
  return traffic_view_window;
}

void InstallMessagePump() { platform::SetMessagePump(PumpMessages); }

}  // namespace qvx

/*
 * Checks that window messages posted from a worker thread reach a QObject through the Qt event
 * loop, and that a wait on a platform event keeps that loop turning. Each test installs one
 * process-wide hook, the traffic window or the message pump, and sets it back to null at its end.
 */
#include "console/qt_hooks.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <thread>

#include "console_test_support.h"
#include "platform/event.h"
#include "platform/message_pump.h"
#include "platform/window_message_sink.h"

namespace qvx {
namespace {

// Records the window messages it receives and the thread it received them on.
class Recorder : public QObject {
 public:
  bool event(QEvent* event) override {
    if (event->type() != WindowMessageEvent::EventType()) return QObject::event(event);
    const auto* message = static_cast<WindowMessageEvent*>(event);
    received.push_back({message->message(), message->wparam()});
    on_ui_thread = QThread::currentThread() == QCoreApplication::instance()->thread();
    return true;
  }

  std::vector<std::pair<uint32_t, uintptr_t>> received;
  bool on_ui_thread = false;
};

using QtHooksTest = testing::ConsoleTest;

TEST_F(QtHooksTest, MessagesPostedByWorkersArriveOnTheUserInterfaceThread) {
  Recorder view;
  SetTrafficViewWindow(&view);
  std::thread worker([] {
    platform::PostWindowMessage(WM_HOST_SENDING, 20);
    platform::PostWindowMessage(WM_HOST_RECEIVED, 0);
  });
  worker.join();
  // The join means both posts are complete, so an empty list shows that posting only queues;
  // delivery waits for processEvents on this thread.
  EXPECT_TRUE(view.received.empty());
  QCoreApplication::processEvents();
  EXPECT_EQ(view.received, (std::vector<std::pair<uint32_t, uintptr_t>>{{WM_HOST_SENDING, 20},
                                                                        {WM_HOST_RECEIVED, 0}}));
  EXPECT_TRUE(view.on_ui_thread);

  SetTrafficViewWindow(nullptr);
  EXPECT_FALSE(platform::PostWindowMessage(WM_HOST_SENDING, 0));
}

TEST_F(QtHooksTest, PumpKeepsEventsFlowingAndEndsAWaitOnQuit) {
  InstallMessagePump();
  Recorder view;
  platform::Event started(platform::Event::Mode::kManualReset);
  std::thread worker([&] {
    PostWindowMessageTo(&view, WM_SHOW_OFFLINE);
    started.Set();
  });
  // The wait may or may not have delivered the message already; the processEvents below makes the
  // count one either way.
  EXPECT_EQ(platform::WaitWithMessagePump({&started}), 0);
  worker.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(view.received.size(), 1u);

  platform::Event never(platform::Event::Mode::kManualReset);
  // Nothing sets this event, so only the posted quit can end the wait, which reports it as -1.
  QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::Quit));
  EXPECT_EQ(platform::WaitWithMessagePump({&never}), -1);
  platform::SetMessagePump(nullptr);
}

}  // namespace
}  // namespace qvx

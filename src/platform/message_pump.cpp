#include "platform/message_pump.h"

#include "platform/hook.h"

namespace qvx::platform {
namespace {

Hook<bool(int)> installed_pump;

}  // namespace

void SetMessagePump(MessagePump pump) { installed_pump.Set(std::move(pump)); }

MessagePump CurrentMessagePump() { return installed_pump.Get(); }

int WaitWithMessagePump(const std::vector<Event*>& events) {
  MessagePump pump = CurrentMessagePump();
  if (!pump) {
    int signalled = WaitForEvents(events, kInfinite);
    return signalled >= 0 ? signalled : -1;
  }
  for (;;) {
    bool quit = false;
    // The pump blocks in the message loop until a message comes or an event wakes the thread.
    int signalled = WaitForEventsWhile(events, [&](int wake_fd) { quit = !pump(wake_fd); });
    if (quit || signalled == kWaitFailed) return -1;
    if (signalled >= 0) return signalled;
  }
}

}  // namespace qvx::platform

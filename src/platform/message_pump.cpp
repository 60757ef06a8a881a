#include "platform/message_pump.h"

#include "platform/hook.h"

namespace qvx::platform {
namespace {

// How long one wait lasts between two runs of the message pump.
constexpr uint32_t kPumpSliceMs = 10;

Hook<bool()> installed_pump;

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
    if (!pump()) return -1;
    int signalled = WaitForEvents(events, kPumpSliceMs);
    if (signalled >= 0) return signalled;
  }
}

}  // namespace qvx::platform

#include "platform/message_pump.h"

#include <mutex>

namespace qvx::platform {
namespace {

// How long one wait lasts between two runs of the message pump.
constexpr uint32_t kPumpSliceMs = 10;

std::mutex pump_mutex;
MessagePump installed_pump;

}  // namespace

void SetMessagePump(MessagePump pump) {
  std::lock_guard lock(pump_mutex);
  installed_pump = std::move(pump);
}

MessagePump CurrentMessagePump() {
  std::lock_guard lock(pump_mutex);
  return installed_pump;
}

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

/*
 * Hands out two process-wide events, each created on first use, and waits on events in 10 ms
 * slices so that the thread's message pump keeps running in between.
 */
#include "link/link_events.h"

#include "platform/message_pump.h"

namespace qvx {
namespace {

// How long one wait lasts between two runs of the message pump.
constexpr uint32_t kPumpSliceMs = 10;

}  // namespace

platform::Event& HostShutdownEvent() {
  static platform::Event event(platform::Event::Mode::kManualReset);
  return event;
}

platform::Event& DialLineUpEvent() {
  static platform::Event event(platform::Event::Mode::kManualReset);
  return event;
}

int WaitWithMessagePump(const std::vector<platform::Event*>& events) {
  platform::MessagePump pump = platform::CurrentMessagePump();
  if (!pump) {
    // With no pump to run, one endless wait is enough; a failed wait also gives -1.
    int signalled = platform::WaitForEvents(events, platform::kInfinite);
    return signalled >= 0 ? signalled : -1;
  }
  for (;;) {
    if (!pump()) return -1;
    int signalled = platform::WaitForEvents(events, kPumpSliceMs);
    if (signalled >= 0) return signalled;
  }
}

}  // namespace qvx

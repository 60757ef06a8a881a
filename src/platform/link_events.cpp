/*
 * Each event is built clear at its first call; later calls share it.
 */
#include "platform/link_events.h"

namespace qvx::platform {

Event& HostShutdownEvent() {
  static Event event(Event::Mode::kManualReset);
  return event;
}

Event& DialLineUpEvent() {
  static Event event(Event::Mode::kManualReset);
  return event;
}

}  // namespace qvx::platform

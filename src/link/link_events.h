// The two process-wide link events and the wait that keeps window messages flowing.
// HostShutdownEvent is set while the host interface is stopped (timed socket reads and other waits
// end early); DialLineUpEvent is set while a dial-up call is connected. Both are manual-reset.
#pragma once

#include <vector>

#include "platform/event.h"

namespace qvx {

platform::Event& HostShutdownEvent();
platform::Event& DialLineUpEvent();

// Waits, without time-out, until one of `events` is signalled while the installed message pump
// runs. Returns the index of the signalled event, or -1 when the pump took a quit message.
int WaitWithMessagePump(const std::vector<platform::Event*>& events);

}  // namespace qvx

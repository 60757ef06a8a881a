// The two process-wide link events, both manual-reset. HostShutdownEvent is set while the host
// interface is stopped (timed socket reads and other waits end early); DialLineUpEvent is set
// while a dial-up call is connected. Thread-safe, as every Event.
#pragma once

#include "platform/event.h"

namespace qvx::platform {

Event& HostShutdownEvent();
Event& DialLineUpEvent();

}  // namespace qvx::platform

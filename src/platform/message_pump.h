// The hook through which a waiting thread keeps its window messages flowing, and the wait that
// runs it. The console installs a pump that runs its event loop; without one, waits are plain
// waits. Thread-safe.
#pragma once

#include <functional>
#include <vector>

#include "platform/event.h"

namespace qvx::platform {

// Dispatches the messages waiting for the calling thread; when there were none, it first blocks
// until a message arrives or `wake_descriptor` becomes readable. Returns false when a quit
// message was taken from the queue.
using MessagePump = std::function<bool(int wake_descriptor)>;

void SetMessagePump(MessagePump pump);
// The installed pump, or an empty function.
MessagePump CurrentMessagePump();

// Waits, without time-out, until one of `events` is signalled while the installed message pump
// runs. Returns the index of the signalled event, or -1 when the pump took a quit message or the
// wait failed.
int WaitWithMessagePump(const std::vector<Event*>& events);

}  // namespace qvx::platform

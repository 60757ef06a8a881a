// The hook through which a waiting thread keeps its window messages flowing. The console
// installs a pump that processes its pending events; without one, waits are plain waits.
#pragma once

#include <functional>

namespace qvx::platform {

// Dispatches the messages waiting for the calling thread. Returns false when a quit message was
// taken from the queue.
using MessagePump = std::function<bool()>;

void SetMessagePump(MessagePump pump);
// The installed pump, or an empty function.
MessagePump CurrentMessagePump();

}  // namespace qvx::platform

#include "platform/message_pump.h"

#include <mutex>

namespace qvx::platform {
namespace {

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

}  // namespace qvx::platform

/*
 * Holds one process-wide sink behind a mutex. Posting copies it out and calls the copy after
 * unlocking, so a sink may itself post or replace the sink without deadlock.
 */
#include "platform/window_message.h"

#include <mutex>

namespace qvx::platform {
namespace {

std::mutex sink_mutex;
WindowMessageSink installed_sink;

}  // namespace

void SetWindowMessageSink(WindowMessageSink sink) {
  std::lock_guard lock(sink_mutex);
  installed_sink = std::move(sink);
}

bool PostWindowMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  WindowMessageSink sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = installed_sink;
  }
  if (!sink) return false;
  sink(message, wparam, lparam);
  return true;
}

}  // namespace qvx::platform

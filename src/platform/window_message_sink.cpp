/*
 * Keeps the installed sink in a Hook and posts through a local copy of it, reporting false when
 * that copy is empty.
 */
#include "platform/window_message_sink.h"

#include "platform/hook.h"

namespace qvx::platform {
namespace {

Hook<void(uint32_t, uintptr_t, intptr_t)> installed_sink;

}  // namespace

void SetWindowMessageSink(WindowMessageSink sink) { installed_sink.Set(std::move(sink)); }

bool PostWindowMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  WindowMessageSink sink = installed_sink.Get();
  if (!sink) return false;
  sink(message, wparam, lparam);
  return true;
}

}  // namespace qvx::platform

// The sink that worker threads post window messages to. The console installs one that posts to
// its view; tests install a recorder. Without a sink, posted messages are dropped. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>

namespace qvx::platform {

using WindowMessageSink = std::function<void(uint32_t message, uintptr_t wparam, intptr_t lparam)>;

void SetWindowMessageSink(WindowMessageSink sink);
// False when no sink is installed.
bool PostWindowMessage(uint32_t message, uintptr_t wparam = 0, intptr_t lparam = 0);

}  // namespace qvx::platform

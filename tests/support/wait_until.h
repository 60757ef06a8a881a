// Polls a condition that another thread makes true. The limit only guards against a hang; it is
// no measure of speed.
#pragma once

#include <chrono>
#include <thread>

namespace qvx::testing {

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds give_up = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + give_up;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qvx::testing

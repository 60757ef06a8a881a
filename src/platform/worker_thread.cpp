/*
 * Runs a body on a std::thread that first waits at a gate. Owner and thread both hold the Shared
 * block, through which Resume or the destructor opens the gate and the thread reports its end.
 */
#include "platform/worker_thread.h"

#include <atomic>
#include <system_error>

namespace qvx::platform {
namespace {

std::atomic<int> failures_to_inject{0};

bool TakeInjectedFailure() {
  int left = failures_to_inject.load();
  while (left > 0) {
    // A failed exchange reloads left, so the loop ends once other callers have used up the count.
    if (failures_to_inject.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

}  // namespace

void FailThreadCreationForTesting(int count) { failures_to_inject = count; }

WorkerThread::WorkerThread() = default;

WorkerThread::~WorkerThread() {
  if (!thread_.joinable()) return;
  if (!resumed_) {
    shared_->cancelled = true;
    shared_->gate.Set();
  }
  thread_.join();
}

bool WorkerThread::Create(std::function<void()> body) {
  // The zero wait also joins an ended thread; assigning to a std::thread that is still joinable
  // would terminate the process.
  if (!WaitForExit(0) || TakeInjectedFailure()) return false;
  auto shared = std::make_shared<Shared>();
  try {
    thread_ = std::thread([shared, body = std::move(body)] {
      shared->gate.Wait();
      if (!shared->cancelled) body();
      shared->finished.Set();
    });
  } catch (const std::system_error&) {
    return false;
  }
  shared_ = std::move(shared);
  resumed_ = false;
  return true;
}

void WorkerThread::Resume() {
  if (!shared_) return;
  resumed_ = true;
  shared_->gate.Set();
}

bool WorkerThread::WaitForExit(uint32_t timeout_ms) {
  if (!thread_.joinable()) return true;
  // Before Resume the gate is closed, so an infinite wait here would not return.
  if (!shared_->finished.Wait(timeout_ms)) return false;
  thread_.join();
  return true;
}

bool WorkerThread::IsRunning() const { return thread_.joinable() && !shared_->finished.IsSet(); }

}  // namespace qvx::platform

#include "platform/event.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qvx::platform {
namespace {

// One lock guards the state of every event, so a wait on several events sees them consistently
// and a signal is handed to exactly one waiter of an auto-reset event.
std::mutex& EventsMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

struct EventWaiter {
  std::condition_variable wake;
  int signalled = -1;  // index of the event that released this waiter
  std::vector<Event*> events;
};

Event::Event(Mode mode, bool initially_set) : mode_(mode), set_(initially_set) {}

Event::~Event() = default;

bool Event::TryConsumeLocked() {
  if (!set_) return false;
  if (mode_ == Mode::kAutoReset) set_ = false;
  return true;
}

void Event::ReleaseWaitersLocked(bool all) {
  for (EventWaiter* waiter : waiters_) {
    if (waiter->signalled >= 0) continue;
    auto it = std::find(waiter->events.begin(), waiter->events.end(), this);
    waiter->signalled = static_cast<int>(it - waiter->events.begin());
    waiter->wake.notify_one();
    if (!all) return;
  }
}

void Event::Set() {
  std::lock_guard lock(EventsMutex());
  if (mode_ == Mode::kManualReset) {
    set_ = true;
    ReleaseWaitersLocked(true);
    return;
  }
  auto free_waiter = std::find_if(waiters_.begin(), waiters_.end(),
                                  [](const EventWaiter* w) { return w->signalled < 0; });
  if (free_waiter == waiters_.end()) {
    set_ = true;
  } else {
    ReleaseWaitersLocked(false);
  }
}

void Event::Reset() {
  std::lock_guard lock(EventsMutex());
  set_ = false;
}

void Event::Pulse() {
  std::lock_guard lock(EventsMutex());
  ReleaseWaitersLocked(mode_ == Mode::kManualReset);
  set_ = false;
}

bool Event::IsSet() const {
  std::lock_guard lock(EventsMutex());
  return set_;
}

bool Event::Wait(uint32_t timeout_ms) { return WaitForEvents({this}, timeout_ms) == 0; }

int WaitForEvents(const std::vector<Event*>& events, uint32_t timeout_ms) {
  std::unique_lock lock(EventsMutex());
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i]->TryConsumeLocked()) return static_cast<int>(i);
  }
  if (timeout_ms == 0) return kWaitTimeout;

  EventWaiter waiter;
  waiter.events = events;
  for (Event* event : events) event->waiters_.push_back(&waiter);
  auto released = [&] { return waiter.signalled >= 0; };
  if (timeout_ms == kInfinite) {
    waiter.wake.wait(lock, released);
  } else {
    waiter.wake.wait_for(lock, std::chrono::milliseconds(timeout_ms), released);
  }
  for (Event* event : events) std::erase(event->waiters_, &waiter);
  return waiter.signalled >= 0 ? waiter.signalled : kWaitTimeout;
}

}  // namespace qvx::platform

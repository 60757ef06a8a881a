#include "platform/event.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace qvx::platform {
namespace {

// One lock guards the state of every event, so a wait on several events sees them consistently
// and a signal is handed to exactly one waiter of an auto-reset event.
std::mutex& EventsMutex() {
  static std::mutex mutex;
  return mutex;
}

// The descriptor through which a waiting thread is woken: one eventfd per thread, made on its
// first wait. It is kept in thread-specific data rather than a thread_local object, so that it
// stays open while the main thread runs the static destructors at exit (which may still wait);
// a thread that ends closes it. The stored value is the descriptor plus one, since a null value
// means none yet.
void* AsValue(int fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1); }
int AsDescriptor(void* value) { return static_cast<int>(reinterpret_cast<intptr_t>(value) - 1); }

int ThreadWakeDescriptor() {
  static pthread_key_t key;
  static const bool have_key =
      pthread_key_create(&key, [](void* value) { close(AsDescriptor(value)); }) == 0;
  if (!have_key) return -1;
  if (void* value = pthread_getspecific(key)) return AsDescriptor(value);
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0 && pthread_setspecific(key, AsValue(fd)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Wake(int fd) {
  const uint64_t one = 1;
  // Only a full counter fails, and then the descriptor is readable anyway.
  [[maybe_unused]] ssize_t written = write(fd, &one, sizeof one);
}

void Drain(int fd) {
  uint64_t count;
  [[maybe_unused]] ssize_t read_bytes = read(fd, &count, sizeof count);
}

// Polls the wake descriptor with `descriptors` until one is ready or the time-out passes.
// Returns 1 when one of `descriptors` is ready (their revents filled), 0 when woken or timed out,
// -1 when poll failed.
int PollWithWake(int wake_fd, std::span<pollfd> descriptors, uint32_t timeout_ms) {
  std::vector<pollfd> polled;
  polled.reserve(descriptors.size() + 1);
  polled.push_back({wake_fd, POLLIN, 0});
  polled.insert(polled.end(), descriptors.begin(), descriptors.end());

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms != kInfinite) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    int ready = poll(polled.data(), polled.size(), wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    for (size_t i = 0; i < descriptors.size(); ++i) descriptors[i].revents = polled[i + 1].revents;
    if (ready == 0 || polled[0].revents != 0) return 0;
    return 1;
  }
}

}  // namespace

struct EventWaiter {
  int wake_fd;
  int signalled = -1;  // index of the event that released this waiter
  const std::vector<Event*>* events;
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
    auto it = std::find(waiter->events->begin(), waiter->events->end(), this);
    waiter->signalled = static_cast<int>(it - waiter->events->begin());
    Wake(waiter->wake_fd);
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

size_t Event::WaitingCountForTesting() const {
  std::lock_guard lock(EventsMutex());
  return waiters_.size();
}

int WaitForEvents(const std::vector<Event*>& events, uint32_t timeout_ms) {
  return WaitForEvents(events, {}, timeout_ms);
}

int WaitForEvents(const std::vector<Event*>& events, std::span<pollfd> descriptors,
                  uint32_t timeout_ms) {
  {
    std::lock_guard lock(EventsMutex());
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i]->TryConsumeLocked()) return static_cast<int>(i);
    }
  }
  if (timeout_ms == 0 && descriptors.empty()) return kWaitTimeout;
  int polled = 0;
  int signalled = WaitForEventsWhile(
      events, [&](int wake_fd) { polled = PollWithWake(wake_fd, descriptors, timeout_ms); });
  if (signalled != kWaitTimeout) return signalled;
  if (polled > 0) return kWaitDescriptorReady;
  return polled < 0 ? kWaitFailed : kWaitTimeout;
}

int WaitForEventsWhile(const std::vector<Event*>& events,
                       const std::function<void(int wake_descriptor)>& block) {
  const int wake_fd = ThreadWakeDescriptor();
  if (wake_fd < 0) return kWaitFailed;

  EventWaiter waiter{wake_fd, -1, &events};
  {
    std::lock_guard lock(EventsMutex());
    bool already_set = false;
    for (Event* event : events) {
      event->waiters_.push_back(&waiter);
      already_set = already_set || event->set_;
    }
    // A set event releases no waiter; it is taken below, once `block` has returned.
    if (already_set) Wake(wake_fd);
  }
  block(wake_fd);
  int signalled = kWaitTimeout;
  {
    std::lock_guard lock(EventsMutex());
    for (Event* event : events) std::erase(event->waiters_, &waiter);
    signalled = waiter.signalled;
    for (size_t i = 0; signalled < 0 && i < events.size(); ++i) {
      if (events[i]->TryConsumeLocked()) signalled = static_cast<int>(i);
    }
  }
  // Every wake-up was written while the waiter was registered, so this leaves the descriptor
  // clear for the thread's next wait.
  Drain(wake_fd);
  return signalled >= 0 ? signalled : kWaitTimeout;
}

}  // namespace qvx::platform

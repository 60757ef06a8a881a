#include "platform/event.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace qvx::platform {
namespace {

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

// One wait of one thread. The first event to claim it ends the wait; later claims fail, so a
// wait ends for one event only and an auto-reset event that fails to claim it stays set.
struct EventWaiter {
  explicit EventWaiter(int fd) : wake_fd(fd) {}

  // Hands the wait to the event at `index` and wakes the thread, unless another event had it.
  bool Claim(int index) {
    int unclaimed = -1;
    if (!signalled.compare_exchange_strong(unclaimed, index)) return false;
    Wake(wake_fd);
    return true;
  }
  bool IsClaimed() const { return signalled.load() >= 0; }

  const int wake_fd;
  std::atomic<int> signalled{-1};  // index of the event that claimed the wait
};

Event::Event(Mode mode, bool initially_set) : mode_(mode), set_(initially_set) {}

Event::~Event() {
#ifndef NDEBUG
  MutexLock lock(mutex_);
  // A waiter still registered would later take the lock of a destroyed event.
  assert(waiters_.empty() && "an Event is destroyed while a thread waits on it");
#endif
}

bool Event::TryConsume() {
  MutexLock lock(mutex_);
  if (!set_) return false;
  if (mode_ == Mode::kAutoReset) set_ = false;
  return true;
}

bool Event::Register(EventWaiter& waiter, int index) {
  MutexLock lock(mutex_);
  if (waiter.IsClaimed()) return false;
  if (set_) {
    if (waiter.Claim(index) && mode_ == Mode::kAutoReset) set_ = false;
    return false;
  }
  waiters_.push_back({&waiter, index});
  return true;
}

void Event::Unregister(const EventWaiter& waiter) {
  MutexLock lock(mutex_);
  std::erase_if(waiters_, [&](const Registration& r) { return r.waiter == &waiter; });
}

bool Event::ClaimWaitersLocked(bool all) {
  bool claimed = false;
  for (const Registration& registration : waiters_) {
    if (!registration.waiter->Claim(registration.index)) continue;
    if (!all) return true;
    claimed = true;
  }
  return claimed;
}

void Event::Set() {
  MutexLock lock(mutex_);
  if (mode_ == Mode::kManualReset) {
    set_ = true;
    ClaimWaitersLocked(true);
  } else if (!ClaimWaitersLocked(false)) {
    set_ = true;
  }
}

void Event::Reset() {
  MutexLock lock(mutex_);
  set_ = false;
}

void Event::Pulse() {
  MutexLock lock(mutex_);
  ClaimWaitersLocked(mode_ == Mode::kManualReset);
  set_ = false;
}

bool Event::IsSet() const {
  MutexLock lock(mutex_);
  return set_;
}

bool Event::Wait(uint32_t timeout_ms) { return WaitForEvents({this}, timeout_ms) == 0; }

size_t Event::WaitingCountForTesting() const {
  MutexLock lock(mutex_);
  return waiters_.size();
}

int WaitForEvents(const std::vector<Event*>& events, uint32_t timeout_ms) {
  return WaitForEvents(events, {}, timeout_ms);
}

int WaitForEvents(const std::vector<Event*>& events, std::span<pollfd> descriptors,
                  uint32_t timeout_ms) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i]->TryConsume()) return static_cast<int>(i);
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

  EventWaiter waiter(wake_fd);
  // Registration stops at the first event that claims the wait; a set event claims it at once,
  // which also makes the descriptor readable before `block` runs.
  size_t registered = 0;
  while (registered < events.size() &&
         events[registered]->Register(waiter, static_cast<int>(registered))) {
    ++registered;
  }
  block(wake_fd);
  for (size_t i = 0; i < registered; ++i) events[i]->Unregister(waiter);
  // Every wake-up was written by a claim, under the lock of an event that the waiter was
  // registered with, or by the registration itself; so this leaves the descriptor clear for the
  // thread's next wait.
  Drain(wake_fd);
  const int signalled = waiter.signalled.load();
  return signalled >= 0 ? signalled : kWaitTimeout;
}

}  // namespace qvx::platform

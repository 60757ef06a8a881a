// Event: a manual- or auto-reset signal shared between threads, and a wait on several of them
// that may also watch file descriptors (sockets, serial ports), so a thread that reads can be
// woken by an event without polling. All operations are thread-safe. An auto-reset event releases
// one waiter per Set and is then clear again; a manual-reset event stays set until Reset.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/mutex.h"
#include "platform/tick.h"

namespace qvx::platform {

// WaitForEvents results besides the index of a signalled event.
inline constexpr int kWaitFailed = -1;
inline constexpr int kWaitTimeout = -2;
inline constexpr int kWaitDescriptorReady = -3;

struct EventWaiter;

class Event {
 public:
  enum class Mode { kManualReset, kAutoReset };

  explicit Event(Mode mode, bool initially_set = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() EXCLUDES(mutex_);
  void Reset() EXCLUDES(mutex_);
  // Releases the threads waiting now (one for an auto-reset event) and leaves the event clear.
  void Pulse() EXCLUDES(mutex_);
  bool IsSet() const EXCLUDES(mutex_);
  // True when the event was signalled within the time-out (consumed when auto-reset).
  bool Wait(uint32_t timeout_ms = kInfinite);
  // How many threads wait on the event now, for tests that must know a waiter is in place.
  size_t WaitingCountForTesting() const EXCLUDES(mutex_);

 private:
  friend int WaitForEvents(const std::vector<Event*>& events, std::span<pollfd> descriptors,
                           uint32_t timeout_ms);
  friend int WaitForEventsWhile(const std::vector<Event*>& events,
                                const std::function<void(int wake_descriptor)>& block);

  // A waiter registered here, and the index of this event in the list that it waits for.
  struct Registration {
    EventWaiter* waiter;
    int index;
  };

  // True when the event is set; an auto-reset event is then clear again.
  bool TryConsume() EXCLUDES(mutex_);
  // Registers `waiter` for this event as `index`. When the event is set it claims the waiter
  // instead (consumed when auto-reset). False when the waiter is claimed, by this event or an
  // earlier one, and so need not register further.
  bool Register(EventWaiter& waiter, int index) EXCLUDES(mutex_);
  void Unregister(const EventWaiter& waiter) EXCLUDES(mutex_);
  // Claims the waiters that no event has claimed yet: all of them, or the first. True when one
  // was claimed.
  bool ClaimWaitersLocked(bool all) REQUIRES(mutex_);

  const Mode mode_;
  mutable Mutex mutex_;
  bool set_ GUARDED_BY(mutex_);
  std::vector<Registration> waiters_ GUARDED_BY(mutex_);
};

// Waits until one of the events is signalled. Returns its index in the list (the lowest index when
// several are), kWaitTimeout, or kWaitFailed when the thread has no wake-up descriptor (the
// process ran out of them). An auto-reset event that ends the wait is consumed.
int WaitForEvents(const std::vector<Event*>& events, uint32_t timeout_ms);

// The same, and also ends when one of `descriptors` is ready as poll(2) reports it: then the
// result is kWaitDescriptorReady and their revents are filled. A signalled event wins over a ready
// descriptor; the time-out is the limit of the whole wait, whatever signals interrupt it.
int WaitForEvents(const std::vector<Event*>& events, std::span<pollfd> descriptors,
                  uint32_t timeout_ms);

// Runs `block` as the wait for `events`, for a thread that blocks in a loop of its own (a message
// loop). `block` is given the thread's wake descriptor, which is readable from the moment one of
// the events is signalled (at once when one is set already), and returns when it will; the
// descriptor is clear again afterwards. Returns the index of the signalled event (consumed when
// auto-reset), kWaitTimeout when none was signalled by then, or kWaitFailed (then `block` does
// not run).
int WaitForEventsWhile(const std::vector<Event*>& events,
                       const std::function<void(int wake_descriptor)>& block);

}  // namespace qvx::platform

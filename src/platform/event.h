// Event: a manual- or auto-reset signal shared between threads, and a wait on several of them.
// All operations are thread-safe. An auto-reset event releases one waiter per Set and is then
// clear again; a manual-reset event stays set until Reset.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace qvx::platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;
// WaitForEvents result when the time-out ran out before any event was signalled.
inline constexpr int kWaitTimeout = -2;

struct EventWaiter;

class Event {
 public:
  enum class Mode { kManualReset, kAutoReset };

  explicit Event(Mode mode, bool initially_set = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // Releases the threads waiting now (one for an auto-reset event) and leaves the event clear.
  void Pulse();
  bool IsSet() const;
  // True when the event was signalled within the time-out (consumed when auto-reset).
  bool Wait(uint32_t timeout_ms = kInfinite);

 private:
  friend int WaitForEvents(const std::vector<Event*>& events, uint32_t timeout_ms);

  bool TryConsumeLocked();
  void ReleaseWaitersLocked(bool all);

  const Mode mode_;
  bool set_;
  std::vector<EventWaiter*> waiters_;
};

// Waits until one of the events is signalled. Returns its index in the list (the lowest index when
// several are), or kWaitTimeout. An auto-reset event that ends the wait is consumed.
int WaitForEvents(const std::vector<Event*>& events, uint32_t timeout_ms);

}  // namespace qvx::platform

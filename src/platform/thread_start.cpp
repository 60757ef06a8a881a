/*
 * Starts a worker thread and waits for its events through the message pump, then joins it with a
 * blocking wait unless it is to go on running.
 */
#include "platform/thread_start.h"

#include "platform/message_pump.h"

namespace qvx::platform {

ThreadStartResult StartWorkerThread(WorkerThread& thread, const ThreadStartEvents& events,
                                    std::function<void()> body) {
  events.start_failed.Pulse();
  events.started.Pulse();
  events.stop.Pulse();
  if (!thread.Create(std::move(body))) return ThreadStartResult::kNotCreated;
  thread.Resume();
  // The order of the list gives the result its meaning: 0 is start_failed, 1 started, 2 stop.
  const int signalled = WaitWithMessagePump({&events.start_failed, &events.started, &events.stop});
  if (signalled == 1) return ThreadStartResult::kStarted;
  // A body that set start_failed is ending by itself; any other may still be on its way in.
  events.stop.Set();
  thread.WaitForExit(kInfinite);
  // The body may have set started just before it saw stop. Reset after the join, nothing can set
  // it again.
  events.started.Reset();
  return signalled == 0 ? ThreadStartResult::kStartFailed : ThreadStartResult::kInterrupted;
}

bool RunOnWorkerThread(const std::function<void()>& routine) {
  Event ended(Event::Mode::kManualReset);
  WorkerThread thread;
  if (!thread.Create([&] {
        routine();
        ended.Set();
      })) {
    return false;
  }
  thread.Resume();
  // The join below covers an early return from this wait: the body still uses ended and routine by
  // reference.
  WaitWithMessagePump({&ended});
  thread.WaitForExit(kInfinite);
  return true;
}

}  // namespace qvx::platform

// Starting worker threads from the user-interface thread, which keeps its window messages
// flowing (the installed message pump) while it waits for them. StartWorkerThread is the start
// handshake of a thread that reports its own start; RunOnWorkerThread runs a routine to its end.
// Both leave no thread running behind a failure. Called on the thread that runs the pump.
#pragma once

#include <functional>

#include "platform/event.h"
#include "platform/worker_thread.h"

namespace qvx::platform {

enum class ThreadStartResult {
  kStarted,      // the body has set `started` and runs
  kNotCreated,   // the system refused the thread, or `thread` still runs one: nothing started
  kStartFailed,  // the body set `start_failed` and has ended
  kInterrupted,  // the pump took a quit message, the wait failed or `stop` was set
};

// The owner's events of one worker thread: the body sets `started` (manual-reset) once it runs
// or `start_failed` when it cannot, and ends soon after `stop` is set.
struct ThreadStartEvents {
  Event& started;
  Event& start_failed;
  Event& stop;
};

// Pulses start_failed, started and stop (leaving them clear), creates `thread` on `body` behind
// its gate, resumes it and waits with the message pump for start_failed, started or stop. Any
// other result than kStarted sets `stop` (it stays set until the next start), joins the thread
// and leaves `started` clear.
ThreadStartResult StartWorkerThread(WorkerThread& thread, const ThreadStartEvents& events,
                                    std::function<void()> body);

// Runs `routine` on a new worker thread and returns once it has ended, also after a quit message
// (the routine may use the caller's objects). False when the thread could not be created; the
// routine then never ran.
bool RunOnWorkerThread(const std::function<void()>& routine);

}  // namespace qvx::platform

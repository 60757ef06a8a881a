// WorkerThread: a thread created behind a start gate ("suspended") and released with Resume, so
// the starter can finish its bookkeeping first. Creation failure is an ordinary result.
// No thread outlives its WorkerThread: the destructor waits for a resumed body to return, so the
// owner makes the body end first (through the body's own stop event); a thread never resumed
// ends without running its body. One owner at a time; not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/event.h"

namespace qvx::platform {

class WorkerThread {
 public:
  WorkerThread();
  // Joins the thread, when there is one: waits for a resumed body to return.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Creates the thread, which waits at its gate until Resume; a thread of an earlier Create that
  // has ended is joined first. False when one still runs, or the system refused to create it (or
  // a test asked for the failure); the body then never runs.
  bool Create(std::function<void()> body);
  void Resume();
  // True when the body has returned within the time-out (then the thread is joined).
  bool WaitForExit(uint32_t timeout_ms);
  bool IsRunning() const;

 private:
  struct Shared {
    Event gate{Event::Mode::kManualReset};
    Event finished{Event::Mode::kManualReset};
    std::atomic<bool> cancelled{false};  // set before the gate opens: skip the body
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool resumed_ = false;
};

// Makes the next `count` WorkerThread::Create calls fail as if the system had refused them.
void FailThreadCreationForTesting(int count);

}  // namespace qvx::platform

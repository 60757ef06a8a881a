// WorkerThread: a thread created behind a start gate ("suspended") and released with Resume, so
// the starter can finish its bookkeeping first. Creation failure is an ordinary result.
// One owner at a time; not copyable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/event.h"

namespace qvx::platform {

class WorkerThread {
 public:
  WorkerThread();
  // Joins a finished thread; a thread still running is detached (it keeps its own state alive).
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Creates the thread, which waits at its gate until Resume. False when the system refused to
  // create it (or a test asked for the failure); the body then never runs.
  bool Create(std::function<void()> body);
  void Resume();
  // True when the body has returned within the time-out (then the thread is joined).
  bool WaitForExit(uint32_t timeout_ms);
  bool IsRunning() const;

 private:
  struct Shared {
    Event gate{Event::Mode::kManualReset};
    Event finished{Event::Mode::kManualReset};
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Makes the next `count` WorkerThread::Create calls fail as if the system had refused them.
void FailThreadCreationForTesting(int count);

}  // namespace qvx::platform

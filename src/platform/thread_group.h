// ThreadGroup: the threads that one owner starts for jobs of their own (a connection, a
// transaction), kept so that none outlives the owner and what it uses: finished threads are
// joined as new ones start (all at once whenever the group has doubled since, so that a start
// costs the same however many threads run), and JoinAll or the destructor waits for the rest.
// Thread-safe: one lock guards the list, and no thread is waited for under it.
#pragma once

#include <cstddef>
#include <functional>
#include <list>

#include "platform/mutex.h"
#include "platform/worker_thread.h"

namespace qvx::platform {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  // Joins every thread of the group.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Creates a thread that runs `body` and releases it. False when it could not be created; the
  // body then never runs.
  bool Start(std::function<void()> body);
  // Returns when every thread started before the call has ended.
  void JoinAll();

 private:
  Mutex mutex_;
  std::list<WorkerThread> threads_ GUARDED_BY(mutex_);
  // The size of threads_ at which the finished ones are joined.
  size_t join_finished_at_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qvx::platform

#include "platform/thread_group.h"

namespace qvx::platform {

ThreadGroup::~ThreadGroup() { JoinAll(); }

bool ThreadGroup::Start(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  threads_.remove_if([](WorkerThread& thread) { return thread.WaitForExit(0); });
  WorkerThread& thread = threads_.emplace_back();
  if (!thread.Create(std::move(body))) {
    threads_.pop_back();
    return false;
  }
  thread.Resume();
  return true;
}

void ThreadGroup::JoinAll() {
  std::list<WorkerThread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.splice(threads.end(), threads_);
  }
  for (WorkerThread& thread : threads) thread.WaitForExit(kInfinite);
}

}  // namespace qvx::platform

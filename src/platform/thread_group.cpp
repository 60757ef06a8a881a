/*
 * Keeps worker threads in a list from their start until they are joined, either by a later Start
 * that finds the list at its threshold or by JoinAll.
 */
#include "platform/thread_group.h"

#include <algorithm>

namespace qvx::platform {
namespace {

// The group's size below which finished threads are not joined yet.
constexpr size_t kFewestToJoin = 16;

}  // namespace

ThreadGroup::~ThreadGroup() { JoinAll(); }

bool ThreadGroup::Start(std::function<void()> body) {
  MutexLock lock(mutex_);
  if (threads_.size() >= join_finished_at_) {
    threads_.remove_if([](WorkerThread& thread) { return thread.WaitForExit(0); });
    // With 30 threads still running the next sweep comes at 60 entries; with 3 it comes at 16.
    join_finished_at_ = std::max(kFewestToJoin, 2 * threads_.size());
  }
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
    MutexLock lock(mutex_);
    // Splicing moves the nodes without touching the WorkerThread objects, which cannot be copied.
    threads.splice(threads.end(), threads_);
  }
  for (WorkerThread& thread : threads) thread.WaitForExit(kInfinite);
}

}  // namespace qvx::platform

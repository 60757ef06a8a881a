// Mutex: the lock of the objects that threads share, as clang's thread safety analysis knows it
// (platform/thread_annotations.h), so that a field GUARDED_BY a Mutex is only reached with the
// Mutex held. MutexLock holds a Mutex for its scope. CondVar lets a thread that holds a Mutex wait
// for a change that another thread makes under it. A Mutex is not recursive: a thread that holds
// one must not take it again.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace qvx::platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mutex`, waits for a notification and takes `mutex` again before it returns. A wait
  // may also end without one: the caller waits in a loop until its condition holds.
  void Wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock lock(mutex.mutex_, std::adopt_lock);
    condition_.wait(lock);
    // The caller goes on holding the mutex.
    lock.release();
  }
  void NotifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace qvx::platform

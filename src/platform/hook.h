// Hook: a process-wide function that one place installs and any thread calls, such as the window
// message sink, the message pump, the message box and the test clock. Thread-safe: callers get a
// copy taken under the lock and call it outside, so the hook may be replaced during a call.
#pragma once

#include <functional>

#include "platform/mutex.h"

namespace qvx::platform {

template <typename Signature>
class Hook {
 public:
  using Function = std::function<Signature>;

  // Installs `function` until the next Set; an empty function uninstalls.
  void Set(Function function) {
    MutexLock lock(mutex_);
    function_ = std::move(function);
  }

  // The installed function, or an empty one.
  Function Get() const {
    MutexLock lock(mutex_);
    return function_;
  }

 private:
  mutable Mutex mutex_;
  Function function_ GUARDED_BY(mutex_);
};

}  // namespace qvx::platform

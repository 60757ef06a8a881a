// Hook: a process-wide function that one place installs and any thread calls, such as the window
// message sink, the message pump, the message box and the test clock. Thread-safe: callers get a
// copy taken under the lock and call it outside, so the hook may be replaced during a call.
#pragma once

#include <functional>
#include <mutex>

namespace qvx::platform {

template <typename Signature>
class Hook {
 public:
  using Function = std::function<Signature>;

  // Installs `function` until the next Set; an empty function uninstalls.
  void Set(Function function) {
    std::lock_guard lock(mutex_);
    function_ = std::move(function);
  }

  // The installed function, or an empty one.
  Function Get() const {
    std::lock_guard lock(mutex_);
    return function_;
  }

 private:
  mutable std::mutex mutex_;
  Function function_;
};

}  // namespace qvx::platform

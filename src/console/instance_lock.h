// InstanceLock: the single-instance lock of the server. It is two flock() locks: a file
// "<name>.lock" in $XDG_RUNTIME_DIR (else /tmp), and the working directory itself, whose files
// (trace number, logs) two servers must never share, even when their environments name other
// runtime folders. The kernel frees both when the process ends, however it ends. Owned by one
// thread; not copyable.
#pragma once

#include <string>

namespace qvx {

class InstanceLock {
 public:
  explicit InstanceLock(std::string name);
  // Releases the lock when it is held.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // True when this object now holds both locks; false, holding neither, when another holder has
  // one of them or a lock cannot be opened. GetLastErrorText then names the lock and, where
  // /proc/locks tells, the process that holds it; for a lock file of another user, also the fix.
  bool Acquire();
  std::string GetLastErrorText() const { return last_error_text_; }
  // Gives the lock up; nothing when it is not held.
  void Release();
  bool IsHeld() const { return file_fd_ >= 0; }

  // Where the lock file of `name` lives.
  static std::string LockPath(const std::string& name);

 private:
  const std::string name_;
  int file_fd_ = -1;
  int directory_fd_ = -1;
  std::string last_error_text_;
};

}  // namespace qvx

// InstanceLock: the single-instance lock of the server, an flock()ed file "<name>.lock" in
// $XDG_RUNTIME_DIR (else /tmp). The kernel frees it when the process ends, however it ends.
// Owned by one thread; not copyable.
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

  // True when this object now holds the lock; false when another holder has it or the lock file
  // cannot be opened.
  bool Acquire();
  // Gives the lock up; nothing when it is not held.
  void Release();
  bool IsHeld() const { return fd_ >= 0; }

  // Where the lock file of `name` lives.
  static std::string LockPath(const std::string& name);

 private:
  const std::string name_;
  int fd_ = -1;
};

}  // namespace qvx

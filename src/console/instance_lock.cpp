#include "console/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace qvx {
namespace {

// An exclusive flock() on `path` opened with `flags`: the descriptor, or -1 when the path cannot
// be opened or another holder has the lock.
int LockPathExclusively(const char* path, int flags) {
  int fd = ::open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Unlock(int& fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
  fd = -1;
}

}  // namespace

InstanceLock::InstanceLock(std::string name) : name_(std::move(name)) {}

InstanceLock::~InstanceLock() { Release(); }

std::string InstanceLock::LockPath(const std::string& name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string folder = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
  return folder + "/" + name + ".lock";
}

bool InstanceLock::Acquire() {
  if (IsHeld()) return true;
  file_fd_ = LockPathExclusively(LockPath(name_).c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW);
  directory_fd_ = LockPathExclusively(".", O_RDONLY | O_DIRECTORY);
  if (file_fd_ < 0 || directory_fd_ < 0) {
    Release();
    return false;
  }
  return true;
}

void InstanceLock::Release() {
  Unlock(file_fd_);
  Unlock(directory_fd_);
}

}  // namespace qvx

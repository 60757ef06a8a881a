#include "console/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/system_error.h"
#include "shared/unreadable_file.h"

namespace qvx {
namespace {

// An exclusive flock() on `path` opened with `flags`: the descriptor, or -1 with `error` set to
// the errno of the open or of the lock (EWOULDBLOCK: another holder has it).
int LockPathExclusively(const char* path, int flags, int& error) {
  int fd = ::open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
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

// "process <pid> (<name>)" for the holder of a flock() on `path`, as /proc/locks lists it
// ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", the device numbers in
// hexadecimal); "" when it lists none, "another process" when it cannot be read.
std::string LockHolder(const char* path) {
  struct stat status {};
  std::ifstream locks("/proc/locks");
  if (::stat(path, &status) != 0 || !locks) return "another process";
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    fields >> number >> kind >> mode >> access >> pid >> file;
    unsigned file_major = 0, file_minor = 0;
    unsigned long inode = 0;
    if (kind != "FLOCK" || pid == "0" ||
        std::sscanf(file.c_str(), "%x:%x:%lu", &file_major, &file_minor, &inode) != 3 ||
        file_major != major(status.st_dev) || file_minor != minor(status.st_dev) ||
        inode != status.st_ino) {
      continue;
    }
    std::string name;
    std::ifstream comm("/proc/" + pid + "/comm");
    std::getline(comm, name);
    return "process " + pid + (name.empty() ? "" : " (" + name + ")");
  }
  return "";
}

// Why `what` at `path` could not be locked.
std::string Refusal(const std::string& what, const char* path, int error) {
  if (error == EWOULDBLOCK) {
    const std::string holder = LockHolder(path);
    return what + " is held by " + (holder.empty() ? "another process" : holder) + ".";
  }
  return what + " cannot be locked: " + platform::SystemErrorText(error) + ".";
}

// For a lock file that cannot be opened: when it belongs to another user, that user, whether a
// process holds it, and the fix; "" otherwise. Such a file is left in a shared folder (/tmp) by a
// server that ran as that user without a runtime folder of its own.
std::string ForeignLockFile(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || status.st_uid == ::geteuid()) return "";
  const std::string holder = LockHolder(path.c_str());
  return " It belongs to " + UserName(status.st_uid) + ", not to " + UserName(::geteuid()) +
         ", the user the server runs as, and " +
         (holder.empty()
              ? "no process holds it: remove the stale file (rm " + ShellWord(path) + "), or"
              : "is held by " + holder + ": stop that server, or") +
         " run the server with XDG_RUNTIME_DIR set to a folder of its own, as the service unit "
         "does.";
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
  const std::string path = LockPath(name_);
  int error = 0;
  file_fd_ = LockPathExclusively(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW, error);
  if (file_fd_ < 0) {
    last_error_text_ = Refusal("The lock file " + path, path.c_str(), error) +
                       (error == EACCES ? ForeignLockFile(path) : "");
    return false;
  }
  directory_fd_ = LockPathExclusively(".", O_RDONLY | O_DIRECTORY, error);
  if (directory_fd_ < 0) {
    std::error_code ignored;
    const std::string folder = std::filesystem::current_path(ignored).string();
    last_error_text_ = Refusal("The working directory " + folder, ".", error);
    Release();
    return false;
  }
  last_error_text_.clear();
  return true;
}

void InstanceLock::Release() {
  Unlock(file_fd_);
  Unlock(directory_fd_);
}

}  // namespace qvx

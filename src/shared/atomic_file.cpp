/*
 * Makes owner-only folder chains and replaces files by way of a temporary one. Create must succeed
 * before Commit, which writes, flushes and renames; the destructor then closes and removes
 * whatever an unfinished run left behind.
 */
#include "shared/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

namespace qvx {

int MakeOwnerFolders(const std::string& folder) {
  constexpr mode_t kFolderMode = 0700;
  std::filesystem::path partial;
  // "a/b" makes "a", then "a/b". A folder that already exists keeps its mode.
  for (const std::filesystem::path& part : std::filesystem::path(folder)) {
    partial /= part;
    // The umask may only take bits away, and 0700 needs none of the ones it takes.
    if (mkdir(partial.c_str(), kFolderMode) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

AtomicFileWriter::AtomicFileWriter(std::string path, mode_t mode)
    : path_(std::move(path)), temp_path_(path_ + ".tmp"), mode_(mode) {}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) close(fd_);
  if (created_ && !committed_) unlink(temp_path_.c_str());
}

bool AtomicFileWriter::Create() {
  fd_ = open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  created_ = true;
  return true;
}

bool AtomicFileWriter::Commit(const std::string& content) {
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = write(fd_, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail();
    written += static_cast<size_t>(n);
  }
  // Flushed before the rename, or a crash could leave the new name on content that never reached
  // the disk.
  if (fsync(fd_) != 0) return Fail();
  const int fd = fd_;
  // Cleared before close, so the destructor cannot close the same descriptor number twice.
  fd_ = -1;
  if (close(fd) != 0) return Fail();
  if (rename(temp_path_.c_str(), path_.c_str()) != 0) return Fail();
  committed_ = true;
  // The rename itself reaches the disk with the folder's own flush.
  std::string folder = std::filesystem::path(path_).parent_path().string();
  // A bare file name has an empty parent, hence ".". Failures from here on do not change the
  // result, as the rename is already done.
  int folder_fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    fsync(folder_fd);
    close(folder_fd);
  }
  return true;
}

bool AtomicFileWriter::Fail() {
  error_ = errno;
  return false;
}

}  // namespace qvx

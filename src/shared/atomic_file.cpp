#include "shared/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace qvx {
namespace {

// Flushes the folder that holds `path`, so that the names made or changed in it reach the disk.
// 0 or errno.
int FlushFolderOf(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return error;
}

}  // namespace

int MakeOwnerFolders(const std::string& folder) {
  constexpr mode_t kFolderMode = 0700;
  std::filesystem::path partial;
  for (const std::filesystem::path& part : std::filesystem::path(folder)) {
    partial /= part;
    // The umask may only take bits away, and 0700 needs none of the ones it takes.
    if (mkdir(partial.c_str(), kFolderMode) == 0) {
      if (const int error = FlushFolderOf(partial)) return error;
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  return 0;
}

AtomicFileWriter::AtomicFileWriter(std::string path, mode_t mode)
    : path_(std::move(path)), mode_(mode) {}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) close(fd_);
  if (temp_named_) unlink(temp_path_.c_str());
}

bool AtomicFileWriter::Create() {
  // mkostemp creates the file exclusively (O_EXCL, which also refuses a link) under a name that
  // nobody could make beforehand, with mode 0600 until the fchmod.
  temp_path_ = path_ + ".tmp-XXXXXX";
  fd_ = mkostemp(temp_path_.data(), O_CLOEXEC);
  if (fd_ < 0) return Fail();
  temp_named_ = true;
  if (fchmod(fd_, mode_) != 0) return Fail();
  return true;
}

bool AtomicFileWriter::Commit(const std::string& content) {
  return WriteTemporary(content) && RenameOverTarget();
}

bool AtomicFileWriter::Commit(const std::string& content, const std::string& keep_current_as) {
  if (!WriteTemporary(content)) return false;
  if (link(path_.c_str(), keep_current_as.c_str()) != 0) return Fail();
  // The second name is on disk before the target stops naming the old file.
  if (const int error = FlushFolderOf(keep_current_as)) return Fail(error);
  return RenameOverTarget();
}

bool AtomicFileWriter::CommitIfAbsent(const std::string& content) {
  if (!WriteTemporary(content)) return false;
  // Unlike a rename, a link never replaces a file that is there.
  if (link(temp_path_.c_str(), path_.c_str()) != 0) return Fail();
  if (unlink(temp_path_.c_str()) != 0) return Fail();
  temp_named_ = false;
  if (const int error = FlushFolderOf(path_)) return Fail(error);
  return true;
}

bool AtomicFileWriter::WriteTemporary(const std::string& content) {
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = write(fd_, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail();
    written += static_cast<size_t>(n);
  }
  if (fsync(fd_) != 0) return Fail();
  if (close(std::exchange(fd_, -1)) != 0) return Fail();
  return true;
}

bool AtomicFileWriter::RenameOverTarget() {
  if (rename(temp_path_.c_str(), path_.c_str()) != 0) return Fail();
  temp_named_ = false;
  // Without the folder's flush the rename may not outlive a crash.
  if (const int error = FlushFolderOf(path_)) return Fail(error);
  return true;
}

bool AtomicFileWriter::Fail(int error) {
  error_ = error;
  if (fd_ >= 0) close(std::exchange(fd_, -1));
  if (temp_named_) unlink(temp_path_.c_str());
  temp_named_ = false;
  return false;
}

}  // namespace qvx

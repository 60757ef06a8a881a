#include "support/unwritable_folder.h"

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "support/other_user.h"

namespace qvx::testing {
namespace {

// setfsuid answers the previous file system user; with an invalid one it only answers.
uid_t FileSystemUser() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }

}  // namespace

ScopedUnwritableFolder::ScopedUnwritableFolder(std::string folder) : folder_(std::move(folder)) {
  struct stat status {};
  if (stat(folder_.c_str(), &status) != 0 || chmod(folder_.c_str(), 0555) != 0) return;
  previous_mode_ = status.st_mode & 07777;
  other_user_ = geteuid() == 0;
  if (other_user_) setfsuid(kOtherUser);
  held_ = !other_user_ || FileSystemUser() == kOtherUser;
}

ScopedUnwritableFolder::~ScopedUnwritableFolder() {
  if (other_user_) setfsuid(0);
  if (previous_mode_ != 0) chmod(folder_.c_str(), previous_mode_);
}

}  // namespace qvx::testing

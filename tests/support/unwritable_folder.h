// ScopedUnwritableFolder keeps the calling thread from making files in a folder for a test's
// duration, so that a write that needs a new file there fails: the folder's mode becomes r-x for
// all, and a thread of root, which may write any folder, takes another file system user
// (setfsuid, which changes the calling thread alone). The folders above it must let others
// through, and a file in it that the test writes there must be writable by others. Puts both back.
#pragma once

#include <sys/types.h>

#include <string>

namespace qvx::testing {

class ScopedUnwritableFolder {
 public:
  explicit ScopedUnwritableFolder(std::string folder);
  ~ScopedUnwritableFolder();
  ScopedUnwritableFolder(const ScopedUnwritableFolder&) = delete;
  ScopedUnwritableFolder& operator=(const ScopedUnwritableFolder&) = delete;

  // False when root could not take the other user (no CAP_SETUID): the folder is writable still.
  bool held() const { return held_; }

 private:
  std::string folder_;
  mode_t previous_mode_ = 0;
  bool other_user_ = false;
  bool held_ = false;
};

}  // namespace qvx::testing

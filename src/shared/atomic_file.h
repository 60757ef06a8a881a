// AtomicFileWriter replaces a file whole: the new content goes into "<path>.tmp" beside it, is
// flushed to disk and renamed over the old file, so a crash leaves either the old or the new
// content, never a torn or empty file. MakeOwnerFolders makes the folders such files live in.
// Not synchronised: callers serialise the use of one path.
#pragma once

#include <sys/types.h>

#include <string>

namespace qvx {

// Creates every missing folder of `folder`, each owner-only (0700) whatever the umask, so that
// the files the server keeps there pass its own check of who may change them. 0 or errno.
int MakeOwnerFolders(const std::string& folder);

class AtomicFileWriter {
 public:
  AtomicFileWriter(std::string path, mode_t mode);
  // Removes the temporary file unless Commit succeeded.
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Creates or truncates the temporary file.
  bool Create();
  // Writes `content` into the temporary file, flushes it and renames it over the target.
  bool Commit(const std::string& content);

  // errno of the step that failed.
  int error() const { return error_; }

 private:
  bool Fail();

  const std::string path_;
  const std::string temp_path_;
  const mode_t mode_;
  int fd_ = -1;
  bool created_ = false;
  bool committed_ = false;
  int error_ = 0;
};

}  // namespace qvx

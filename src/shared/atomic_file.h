// AtomicFileWriter replaces a file whole: the new content goes into a temporary file beside it,
// made under a fresh random name ("<path>.tmp-XXXXXX", created exclusively, so no file or link
// that someone placed there is ever written through), is flushed to disk and renamed over the old
// file, and the folder is flushed, so a crash leaves either the old or the new content, never a
// torn or empty file. MakeOwnerFolders makes the folders such files live in. Not synchronised:
// callers serialise the use of one path.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>

namespace qvx {

// Creates every missing folder of `folder`, each owner-only (0700) whatever the umask, so that
// the files the server keeps there pass its own check of who may change them, and flushes the
// folder above each one it makes. 0 or errno.
int MakeOwnerFolders(const std::string& folder);

class AtomicFileWriter {
 public:
  // The file gets `mode` whatever the umask.
  AtomicFileWriter(std::string path, mode_t mode);
  // Removes the temporary file unless a commit took it.
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Creates the temporary file.
  bool Create();

  // Writes `content` into the temporary file, flushes it, renames it over the target and
  // flushes the folder: a failed flush fails the commit, since the rename may then not outlive a
  // crash. One commit per writer; a failed one removes the temporary file, and one that failed
  // before its rename left the target as it was.
  bool Commit(const std::string& content);

  // errno of the step that failed.
  int error() const { return error_; }

 private:
  // Writes `content`, flushes and closes the temporary file.
  bool WriteTemporary(const std::string& content);
  // Renames the temporary file over the target and flushes the folder.
  bool RenameOverTarget();
  // Records `error`, closes and removes the temporary file; false.
  bool Fail(int error = errno);

  const std::string path_;
  const mode_t mode_;
  std::string temp_path_;
  int fd_ = -1;
  // Whether temp_path_ still names the temporary file.
  bool temp_named_ = false;
  int error_ = 0;
};

}  // namespace qvx

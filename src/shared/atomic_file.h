// AtomicFileWriter replaces a file whole: the new content goes into a temporary file beside it,
// made under a fresh random name ("<path>.tmp-XXXXXX", created exclusively, so no file or link
// that someone placed there is ever written through), is flushed to disk and renamed over the old
// file, and the folder is flushed, so a crash leaves either the old or the new content, never a
// torn or empty file. It can also keep the old file under a second name, or create the file only
// where there is none. MakeOwnerFolders makes the folders such files live in. Not synchronised:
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

  // Each commit writes `content` into the temporary file and flushes it to disk first, and
  // flushes the folder last: a failed flush fails the commit, since the change may then not
  // outlive a crash. One commit per writer; a failed one removes the temporary file, and one that
  // failed before its rename or link left the target as it was.

  // Renames the temporary file over the target.
  bool Commit(const std::string& content);
  // Gives the file now at the target the second name `keep_current_as` (a hard link, flushed
  // with its folder), then renames the temporary file over the target, so the old content never
  // lacks a name. When the link cannot be made (EEXIST when the name is taken, ENOENT when there
  // is no target) nothing is replaced. When the rename fails after the link, the old file keeps
  // both names.
  bool Commit(const std::string& content, const std::string& keep_current_as);
  // Links the temporary file to the target only when there is none: EEXIST, and nothing changed,
  // when there is. Of two writers at once the first wins.
  bool CommitIfAbsent(const std::string& content);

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

// Reading a whole file through one descriptor, so that the status a caller checks is that of the
// content it got. Opening never waits (a FIFO placed at the path does not hang the caller) and the
// read buffer is wiped afterwards, since the content may be key material. Any thread.
#pragma once

#include <sys/stat.h>

#include <string>

namespace qvx::platform {

// Reads the file at `path` into `content`. Returns 0 or the errno of the failure (ENOENT: no
// such file). With `status`, the file's status is stored there whenever the file could be opened,
// and only a regular file is read: any other kind gives 0 and no content, for the caller to
// refuse by its status.
int ReadWholeFile(const std::string& path, std::string& content, struct stat* status = nullptr);

}  // namespace qvx::platform

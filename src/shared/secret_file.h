// Reading the files that hold keys (the key container, the key material file): the whole content
// and the status of one file, taken through one descriptor, so that the status a caller checks
// is that of the content it got. Pure function; any thread.
#pragma once

#include <sys/stat.h>

#include <string>

namespace qvx {

// 0 or errno (ENOENT: no such file). `status` is filled whenever the file could be opened;
// `content` only for a regular file.
int ReadSecretFile(const std::string& path, std::string& content, struct stat& status);

}  // namespace qvx

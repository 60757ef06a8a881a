/*
 * Opens a file once and takes both its status and its content from that descriptor, in blocks of
 * up to 4096 bytes.
 */
#include "platform/whole_file.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace qvx::platform {

int ReadWholeFile(const std::string& path, std::string& content, struct stat* status) {
  content.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  int error = status != nullptr && fstat(fd, status) != 0 ? errno : 0;
  const bool wanted = error == 0 && (status == nullptr || S_ISREG(status->st_mode));
  char buffer[4096];
  while (wanted) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // What was read before the failure stays in content, so only the result tells that it is
    // incomplete.
    if (n < 0) error = errno;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  explicit_bzero(buffer, sizeof buffer);
  close(fd);
  return error;
}

}  // namespace qvx::platform

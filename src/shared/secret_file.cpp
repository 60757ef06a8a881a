/*
 * Opens the file once, takes its status and its content through that one descriptor, and wipes the
 * read buffer before returning.
 */
#include "shared/secret_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>

namespace qvx {

int ReadSecretFile(const std::string& path, std::string& content, struct stat& status) {
  // O_NONBLOCK: opening a FIFO placed there must not hang the start.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  int error = fstat(fd, &status) != 0 ? errno : 0;
  char buffer[4096];
  while (error == 0 && S_ISREG(status.st_mode)) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    // Appends, so `content` should come in empty; after a failed read it may hold the part read so
    // far.
    content.append(buffer, static_cast<size_t>(n));
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  close(fd);
  return error;
}

}  // namespace qvx

/*
 * Copies the hard limit into the soft one, which needs no privilege, unless the two already match.
 */
#include "platform/open_file_limit.h"

#include <sys/resource.h>

namespace qvx::platform {

bool RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace qvx::platform

#include "platform/system_error.h"

#include <cstring>

namespace qvx::platform {

std::string SystemErrorText(int error) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text;
}

}  // namespace qvx::platform

// Texts of operating-system error numbers (errno values).
#pragma once

#include <string>

namespace qvx::platform {

// The system's message for `error`, without a trailing line end.
std::string SystemErrorText(int error);

}  // namespace qvx::platform

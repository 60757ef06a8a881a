// Hexadecimal text for tests, written apart from the system's own code so that a test does not
// check that code against itself. Safe from any thread.
#pragma once

#include <string>

namespace qvx::testing {

// The bytes of a hexadecimal text (an odd last digit is left out).
std::string FromHex(const std::string& hex);
// Two upper-case hexadecimal digits a byte.
std::string ToHex(const std::string& bytes);

}  // namespace qvx::testing

/*
 * Converts between bytes and hexadecimal text, two digits a byte.
 */
#include "support/hex.h"

#include <cstdio>

namespace qvx::testing {

std::string FromHex(const std::string& hex) {
  std::string bytes;
  // "ABC" gives the single byte 0xAB.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  std::string hex;
  char pair[3];
  // Unsigned, because a negative char would be sign-extended and print more than two digits.
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", c);
    hex += pair;
  }
  return hex;
}

}  // namespace qvx::testing

/*
 * Converts between bytes and hexadecimal text; both decoders share one digit lookup, whose -1 the
 * lenient one turns into 0 and the strict one into failure.
 */
#include "shared/hex.h"

#include <cstdint>

namespace qvx {
namespace {

// The value of a hexadecimal digit; -1 for any other character. Upper case only unless
// `lower_case` is true.
int DigitValue(char c, bool lower_case) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (lower_case && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Without the cast, a byte from 0x80 up would give a negative index where char is signed.
    auto byte = static_cast<std::uint8_t>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

std::string HexDecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  // Adding to i, not subtracting from the size, keeps empty text from wrapping around.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int high = DigitValue(text[i], false);
    int low = DigitValue(text[i + 1], false);
    // Lower case counts as 0 here too: "1a" gives 0x10.
    bytes += static_cast<char>((high < 0 ? 0 : high) * 16 + (low < 0 ? 0 : low));
  }
  return bytes;
}

bool HexDecodeStrict(std::string_view text, std::string& bytes) {
  if (text.size() % 2 != 0) return false;
  // Collected apart from `bytes`, since a bad digit may turn up after good pairs.
  std::string decoded;
  decoded.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = DigitValue(text[i], true);
    int low = DigitValue(text[i + 1], true);
    if (high < 0 || low < 0) return false;
    decoded += static_cast<char>(high * 16 + low);
  }
  bytes = decoded;
  return true;
}

}  // namespace qvx

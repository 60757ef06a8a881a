/*
 * Builds journal text from the inside out: changes, with texts escaped beforehand if wanted, form
 * a body, which is then wrapped in a checked record.
 */
#include "support/journal_records.h"

#include <cstdio>

namespace qvx::testing {
namespace {

std::string Check(const std::string& text) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : text) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320u : 0);
  }
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", ~crc);
  return digits;
}

}  // namespace

std::string JournalEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    escaped += c == '%' ? "%25" : c == '\n' ? "%0A" : c == 'R' ? "%52" : std::string(1, c);
  }
  return escaped;
}

// The length leaves out the closing line end: key 7 with "AB" gives "P 7 2", then "AB".
std::string JournalPut(uint64_t key, const std::string& text) {
  return "P " + std::to_string(key) + " " + std::to_string(text.size()) + "\n" + text + "\n";
}

std::string JournalErase(uint64_t key) { return "E " + std::to_string(key) + "\n"; }

std::string JournalRecord(const std::string& body) {
  // The head check covers exactly this text, without the space that follows it.
  const std::string head = "R " + std::to_string(body.size()) + " " + Check(body);
  return head + " " + Check(head) + "\n" + body;
}

}  // namespace qvx::testing

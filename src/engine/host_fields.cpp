#include "engine/host_fields.h"

#include <algorithm>
#include <cctype>

namespace qvx {
namespace {

// The card field's width, and what stays of a track after its first "=": the expiry's four digits.
constexpr size_t kCardFieldWidth = 37;
constexpr size_t kExpiryAfterSeparator = 4;

// Whether the value that atol would read from the front of `text` is 0. Checks the digits
// instead of converting them, so no length of digits can overflow.
bool LeadingValueIsZero(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
    if (text[pos] != '0') return false;
  }
  return true;
}

}  // namespace

std::string PadRight(const std::string& text, int width) {
  if (width <= 0) return "";
  std::string padded = text + std::string(static_cast<size_t>(width), ' ');
  return padded.substr(0, static_cast<size_t>(width));
}

std::string ZeroPadLeft(const std::string& text, int width) {
  if (width <= 0) return "";
  std::string padded =
      std::string(static_cast<size_t>(width), '0') + (LeadingValueIsZero(text) ? "0" : text);
  return padded.substr(padded.size() - static_cast<size_t>(width));
}

std::string IntToZeroPadded(int number, int width) {
  return ZeroPadLeft(std::to_string(number), width);
}

std::string CardFieldText(const std::string& track, bool cut_after_expiry) {
  std::string card = track.substr(0, kCardFieldWidth);
  const size_t separator = card.find('=');
  if (cut_after_expiry && separator != std::string::npos) {
    card.resize(std::min(card.size(), separator + 1 + kExpiryAfterSeparator));
  }
  return card;
}

std::string CentsToDecimalText(const std::string& cents) {
  std::string text = "00" + cents;
  bool negative = text.find('-') != std::string::npos;
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  text.insert(text.size() - 2, ".");
  text.erase(0, text.find_first_not_of('0'));
  return negative ? "-" + text : text;
}

}  // namespace qvx

/*
 * Cuts, splits, converts, formats and frames short texts, working on its arguments alone.
 * Positions outside a text and numbers outside the int range are clamped rather than reported, so
 * callers need not check offsets first. FormatText only gathers its arguments and leaves the work
 * to FormatTextV. IsValidAmountText judges an amount without changing it, while CentsToAmountText
 * builds one without judging its characters.
 */
#include "shared/text_helpers.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "shared/control_chars.h"

namespace qvx {

std::string SafeMid(const std::string& text, int start, int count) {
  const int64_t length = static_cast<int64_t>(text.size());
  if (start >= length || count <= 0) return "";
  const int64_t from = std::max(start, 0);
  // The sum is taken in 64 bits, so a count of INT_MAX from start 5 cannot overflow before the
  // cut.
  const int64_t to = std::min(from + count, length);
  return text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

std::string SafeMidFrom(const std::string& text, int start) {
  if (start >= static_cast<int64_t>(text.size())) return "";
  return text.substr(static_cast<size_t>(std::max(start, 0)));
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so replacing "a" by "aa" ends instead of finding
  // its own output.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool SplitToMap(char separator, const std::string& text, NumberTextMap& map) {
  map.clear();
  if (text.empty()) return false;
  std::string field;
  int number = 1;
  for (char c : text) {
    if (c != separator) {
      field += c;
      continue;
    }
    map[number++] = field;
    field.clear();
  }
  // With ';' as separator, "a;;b" gives 1=a, 2=empty, 3=b, but "a;" gives only 1=a.
  if (!field.empty()) map[number] = field;
  return true;
}

std::string MapValueAt(const NumberTextMap& map, int number) {
  auto found = map.find(number);
  return found != map.end() ? found->second : "";
}

int TextAsNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so value cannot grow far enough to overflow long long.
    // "-2147483648" also leaves here, with the exact result INT_MIN.
    if (value > INT_MAX) return negative ? INT_MIN : INT_MAX;
  }
  return static_cast<int>(negative ? -value : value);
}

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatTextV(format, args);
  va_end(args);
  return text;
}

std::string FormatTextV(const char* format, va_list args) {
  va_list copy;
  // The measuring pass uses up its argument list, so it gets a copy and args stays fresh for the
  // writing pass.
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return "";
  std::string text(static_cast<size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

std::string IntToText(int n) { return std::to_string(n); }

bool IsValidAmountText(const std::string& text) {
  const size_t length = text.size();
  if (length < 3 || length > 9) return false;
  if (length == 9 && text.find('-') != std::string::npos) return false;
  if (text[length - 3] != '.') return false;
  for (char c : text) {
    if ((c < '0' || c > '9') && c != '.' && c != '-') return false;
  }
  return std::count(text.begin(), text.end(), '.') == 1;
}

std::string CentsToAmountText(const std::string& text) {
  std::string amount = text;
  std::erase(amount, ' ');
  const size_t point = amount.find('.');
  // Pads or cuts in one step: "12.5" becomes "12.50", and "12.345" becomes "12.34" without
  // rounding.
  if (point != std::string::npos) amount.resize(point + 3, '0');
  std::erase(amount, '.');
  // "5" becomes "005" and then "0.05"; an empty text ends as "0.00".
  if (amount.size() < 3) amount.insert(0, 3 - amount.size(), '0');
  amount.insert(amount.size() - 2, 1, '.');
  return amount;
}

std::string FrameClientMessage(const std::string& payload, bool encrypted) {
  std::string frame;
  frame.reserve(payload.size() + 6);
  frame += kFs;
  frame += encrypted ? '2' : '0';
  frame += "00";
  frame += kStx;
  frame += payload;
  frame += kEtx;
  return frame;
}

}  // namespace qvx

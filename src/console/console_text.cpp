#include "console/console_text.h"

#include <cctype>
#include <climits>

#include "shared/settings_store.h"

namespace qvx {

std::string LiveParameter(int number) {
  return GetSettingsStore().GetParameters().GetParams().GetValue(number);
}

int TextAsNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) return negative ? INT_MIN : INT_MAX;
  }
  return static_cast<int>(negative ? -value : value);
}

}  // namespace qvx

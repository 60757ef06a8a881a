/*
 * Cuts lines off the front of the text and hands each header and entry to the caller's handlers as
 * it is met, so whatever stood before a bad line has already been delivered when the parse fails.
 * The parser's own objections and those of the handlers share one string, and the first non-empty
 * one ends the loop.
 */
#include "platform/ini_reader.h"

#include <set>

namespace qvx::platform {
namespace {

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

bool ParseIni(std::string_view text, const IniHandlers& handlers, std::string& problem) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  std::string section;
  // Kept across headers, so a key repeated after its section is reopened further down is still a
  // duplicate.
  std::set<std::string> seen;
  for (int number = 1; !text.empty(); ++number) {
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    // Without a final newline the rest is the last line, and removing it ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    std::string refused;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) {
        refused = "malformed section header";
      } else {
        section = Trim(line.substr(1, line.size() - 2));
        if (handlers.on_section) refused = handlers.on_section(section);
      }
    } else {
      // The first equals sign splits: a=b=c gives key a and value b=c.
      size_t equals = line.find('=');
      if (equals == std::string_view::npos || section.empty()) {
        refused = "malformed line";
      } else {
        std::string key(Trim(line.substr(0, equals)));
        if (!seen.insert(section + "." + key).second) {
          refused = "key " + section + "." + key + " is set twice";
        } else {
          refused = handlers.on_entry(section, key, std::string(Trim(line.substr(equals + 1))));
        }
      }
    }
    if (!refused.empty()) {
      problem = "line " + std::to_string(number) + ": " + refused;
      return false;
    }
  }
  return true;
}

}  // namespace qvx::platform

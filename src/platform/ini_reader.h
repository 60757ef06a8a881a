// A reader of INI text: [Section] headers, Key = Value lines, blank lines and comment lines that
// start with ';' or '#'. Names and values are trimmed and otherwise taken as they stand (no
// inline comments, no quoting), so values may hold ';'. A key set twice in a section is refused.
// Pure function; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qvx::platform {

struct IniHandlers {
  // Called at each section header; a non-empty result refuses the line with that text.
  std::function<std::string(const std::string& section)> on_section;
  // Called for each Key = Value line of a section; a non-empty result refuses the line.
  std::function<std::string(const std::string& section, const std::string& key,
                            const std::string& value)>
      on_entry;
};

// False at the first refused or malformed line; `problem` is then "line N: <what>".
bool ParseIni(std::string_view text, const IniHandlers& handlers, std::string& problem);

}  // namespace qvx::platform

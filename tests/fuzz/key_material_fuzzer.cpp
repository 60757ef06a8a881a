// The key material file: any content is read or refused, and a refusal never quotes a key or a
// mask of the file. A value is looked for in the error text only when it is hexadecimal, long
// enough not to occur there by chance, and stands nowhere else in the file (the error text may
// name a section or a key).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "shared/key_material.h"
#include "support/log_and_clock.h"

namespace {

constexpr size_t kTracedLength = 16;

bool IsHexText(const std::string& text) {
  return text.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

// The text after the first '=' of every line, blanks around it removed.
std::vector<std::string> Values(const std::string& text) {
  std::vector<std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const size_t first = line.find_first_not_of(" \t\r", equals + 1);
    if (first == std::string::npos) continue;
    values.push_back(line.substr(first, line.find_last_not_of(" \t\r") - first + 1));
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvx;
  const std::string content = fuzz::Text(data, size);
  const std::string path = fuzz::WriteScratchFile("keymaterial.ini", content);
  KeyMaterial material;
  std::string error;
  if (ReadKeyMaterialFile(path, material, error)) return 0;
  fuzz::Check(error.rfind("Key material file " + path, 0) == 0, "a refusal names the file");
  for (const std::string& value : Values(content)) {
    if (value.size() < kTracedLength || !IsHexText(value) || testing::Count(content, value) != 1) {
      continue;
    }
    fuzz::Check(error.find(value) == std::string::npos, "a refusal never quotes a value");
  }
  return 0;
}

// The installation settings file: any content is read or refused as a whole, and a refusal
// names the file and leaves the settings as they were.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "shared/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvx;
  const std::string path = fuzz::WriteScratchFile("settings.ini", fuzz::Text(data, size));
  Settings settings;
  settings.client_port = -1;
  std::string error;
  if (!LoadSettingsFile(path, settings, error)) {
    fuzz::Check(settings.client_port == -1, "a refused file leaves the settings untouched");
    fuzz::Check(error.rfind("Settings file " + path, 0) == 0, "a refusal names the file");
  }
  return 0;
}

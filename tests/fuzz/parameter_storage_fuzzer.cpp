// The merchant parameter storage file: any content loads (falling back to the default set when
// it does not parse), and the set that loaded is the set a new store reads after it was saved.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "shared/settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvx;
  const std::string path = fuzz::WriteScratchFile("MerchantParameters.dat", fuzz::Text(data, size));
  SettingsStore store(path);
  fuzz::Check(store.LoadParameters(), "a readable storage file loads");
  const MerchantParameters loaded = store.GetParameters();
  if (!store.SaveParameters(loaded)) return 0;
  SettingsStore reread(path);
  fuzz::Check(reread.LoadParameters(), "a saved storage file loads");
  fuzz::Check(reread.GetParameters().ToString() == loaded.ToString(),
              "a saved set loads unchanged");
  return 0;
}

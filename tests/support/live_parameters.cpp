#include "support/live_parameters.h"

#include "shared/merchant_parameters.h"
#include "shared/settings.h"
#include "shared/settings_store.h"
#include "support/temp_dir.h"

namespace qvx::testing {
namespace {

// Points the installation settings at a parameter file of this process before the store is
// first made.
SettingsStore& TestStore() {
  static TempDir folder;
  static SettingsStore& store = []() -> SettingsStore& {
    Settings settings = CurrentSettings();
    settings.parameter_file = folder.File("MerchantParameters.dat");
    InstallSettings(settings);
    return GetSettingsStore();
  }();
  return store;
}

}  // namespace

bool SetLiveParameters(const std::map<int, std::string>& values) {
  MerchantParameters parameters;
  parameters.DefineDefaults();
  ParamMap map = parameters.GetParams();
  for (const auto& [number, value] : values) {
    ParamEntry* entry = map.Find(number);
    if (entry == nullptr || !entry->SetValue(value)) return false;
  }
  parameters.SetParams(map);
  return TestStore().StoreParameters(parameters);
}

}  // namespace qvx::testing

#include "console/console_text.h"

#include "shared/settings_store.h"

namespace qvx {

std::string LiveParameter(int number) {
  return GetSettingsStore().GetParameters().GetParams().GetValue(number);
}

}  // namespace qvx

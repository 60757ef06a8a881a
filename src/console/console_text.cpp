/*
 * Looks the value up anew on each call and keeps nothing.
 */
#include "console/console_text.h"

#include "shared/settings_store.h"

namespace qvx {

std::string LiveParameter(int number) { return LiveParameters().GetValue(number); }

}  // namespace qvx

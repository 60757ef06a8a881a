// Test helper: makes a merchant parameter set live in the process-wide SettingsStore, whose file
// lives in a folder kept for the whole test process. Call from the test thread only.
#pragma once

#include <map>
#include <string>

namespace qvx::testing {

// The default set with `values` (parameter number -> value) in place of the defaults. False,
// with the live set left as it was, when a number is not in the set or a value does not fit its
// parameter, or when the store does not keep the set.
bool SetLiveParameters(const std::map<int, std::string>& values);

}  // namespace qvx::testing

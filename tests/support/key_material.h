// Writes a key material file for a test in the form the crypto service reads, with mode 0600 (the
// service refuses a file that others may read). Call from one thread for a given file.
#pragma once

#include <string>

namespace qvx::testing {

// The file at `path` with the login and deployment keys; the masks are zeros, which keep every
// character of a key.
void WriteKeyMaterialFile(const std::string& path, const std::string& login_key,
                          const std::string& deployment_key);
// The same with the masks given: two hexadecimal digits a key character, "01" drops it.
void WriteKeyMaterialFile(const std::string& path, const std::string& login_key,
                          const std::string& login_mask, const std::string& deployment_key,
                          const std::string& deployment_mask);

}  // namespace qvx::testing

// Test helper: puts the key store (Crypto.KeyStore) into a test's scratch folder for the life of
// the object, so that the keys that the code under test makes stay there. Test thread only.
#pragma once

#include <string>

#include "shared/settings.h"

namespace qvx::testing {

class ScopedKeyStore {
 public:
  explicit ScopedKeyStore(const std::string& folder);
  ~ScopedKeyStore();
  ScopedKeyStore(const ScopedKeyStore&) = delete;
  ScopedKeyStore& operator=(const ScopedKeyStore&) = delete;

 private:
  Settings saved_;
};

}  // namespace qvx::testing

/*
 * Swaps the key store folder in the process-wide settings; destruction reinstalls the whole saved
 * set, dropping other changes made meanwhile.
 */
#include "support/key_store.h"

namespace qvx::testing {

ScopedKeyStore::ScopedKeyStore(const std::string& folder) : saved_(CurrentSettings()) {
  Settings settings = saved_;
  settings.key_store = folder;
  InstallSettings(settings);
}

ScopedKeyStore::~ScopedKeyStore() { InstallSettings(saved_); }

}  // namespace qvx::testing

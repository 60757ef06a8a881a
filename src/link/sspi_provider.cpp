#include "link/sspi_provider.h"

#include <openssl/ssl.h>

namespace qvx {

bool SspiProvider::Start() {
  if (!LoadSecurityLibrary()) return false;
  if (!AcquireClientCredentials()) {
    Unload();
    return false;
  }
  return true;
}

bool SspiProvider::Unload() {
  credentials_.Free();
  return true;
}

bool SspiProvider::LoadSecurityLibrary() { return OPENSSL_init_ssl(0, nullptr) == 1; }

bool SspiProvider::AcquireClientCredentials() { return credentials_.Acquire() == SEC_E_OK; }

SspiProvider& GetSspiProvider() {
  static SspiProvider provider;
  return provider;
}

}  // namespace qvx

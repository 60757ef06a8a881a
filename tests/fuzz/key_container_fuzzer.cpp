// The key container file: any content opens as a container or is refused as damaged, and a key
// that opened starts the crypto service with a well-formed public-key text (DC1, upper-case
// hexadecimal, DC2) or fails the start; it never breaks the export of the public key.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "shared/crypto_service.h"
#include "shared/key_container.h"
#include "shared/settings.h"
#include "support/key_material.h"
#include "support/temp_dir.h"

namespace {

std::string KeyStore() {
  static const std::string folder = [] {
    const std::string path = qvx::fuzz::ScratchDir() + "/keys";
    mkdir(path.c_str(), 0700);
    qvx::Settings settings = qvx::CurrentSettings();
    settings.key_store = path;
    settings.key_material_file = qvx::fuzz::ScratchDir() + "/keymaterial.ini";
    qvx::InstallSettings(settings);
    qvx::testing::WriteKeyMaterialFile(settings.key_material_file, std::string(60, 'A'),
                                       std::string(70, 'B'));
    return path;
  }();
  return folder;
}

bool IsPublicKeyText(const std::string& text) {
  return text.size() >= 2 && text.front() == '\x11' && text.back() == '\x12' &&
         text.size() % 2 == 0 && text.find_first_not_of("0123456789ABCDEF", 1) == text.size() - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvx;
  const std::string path = KeyStore() + "/" + kKeyContainerName + ".pem";
  testing::WriteFile(path, fuzz::Text(data, size));
  KeyContainer container(nullptr, path);
  EVP_PKEY* key = nullptr;
  if (container.Open() != 0 || container.GetKeyExchangeKey(key) != 0) return 0;
  EVP_PKEY_free(key);
  CryptoService& crypto = GetCryptoService();
  if (crypto.Start()) {
    fuzz::Check(IsPublicKeyText(crypto.GetPublicKeyText()), "the public-key text is well formed");
  }
  crypto.Stop();
  fuzz::SettleLog();
  return 0;
}

/*
 * Runs the process's cryptography under one mutex: it sets up a private OpenSSL library context
 * with RC4 and MD5, brings up an RSA pair from a key container, and uses the resulting keys for
 * the encrypt and decrypt calls. Start fills State in the order provider, RSA key, public-key
 * text, derived RC4 keys; Stop drops the keys first and the provider last. DecryptWithKeyBlob
 * unwraps a session key and leaves it in the session cache, where EncryptWithKeyBlob looks before
 * it repeats the RSA step.
 */
#include "shared/crypto_service.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <vector>

#include "platform/system_error.h"
#include "shared/control_chars.h"
#include "shared/cryptoapi_blobs.h"
#include "shared/file_trust.h"
#include "shared/hex.h"
#include "shared/key_container.h"
#include "shared/key_material.h"
#include "shared/logger.h"
#include "shared/session_key_cache.h"
#include "shared/settings.h"

namespace qvx {
namespace {

constexpr std::size_t kRc4KeySize = 16;  // 128 bits
constexpr const char* kStepFailure = "Error %x  %s Attempting to Start 128 bit Crypto";
constexpr const char* kStepFailure2 = "Error %x  %s Attempting to Start 128 bit Crypto2";

using Rc4Key = SessionKeyCache::Key;
// DeriveRc4Key and ImportKeyBlob copy exactly kRc4KeySize bytes into a key, so a different array
// size must not compile.
static_assert(sizeof(Rc4Key) == kRc4KeySize);

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using DigestContextPtr = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// The acquired provider: a library context of its own with the "legacy" (RC4) and "default"
// providers, the algorithms the service uses, and the opened key container.
struct Provider {
  Provider() = default;
  // Releases in reverse order of acquisition: the container was built on the library context, and
  // the fetched algorithms belong to the providers, so the context goes last. Members may still be
  // null after a Load that stopped halfway.
  ~Provider() {
    container.reset();
    EVP_CIPHER_free(rc4);
    EVP_MD_free(md5);
    if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    if (standard != nullptr) OSSL_PROVIDER_unload(standard);
    OSSL_LIB_CTX_free(library);
  }
  // The raw pointers are owned, so a copy would free each of them twice.
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Loads the library context and the algorithms. 0 or kNteProviderDllFail.
  std::uint32_t Load() {
    // Each step runs only if the one before it succeeded, so a non-null md5 at the end proves that
    // the whole chain loaded. Whatever a broken chain did load is left to the destructor.
    library = OSSL_LIB_CTX_new();
    if (library != nullptr) legacy = OSSL_PROVIDER_load(library, "legacy");
    if (legacy != nullptr) standard = OSSL_PROVIDER_load(library, "default");
    if (standard != nullptr) rc4 = EVP_CIPHER_fetch(library, "RC4", nullptr);
    if (rc4 != nullptr) md5 = EVP_MD_fetch(library, "MD5", nullptr);
    // The caller learns of a failure by number only; the queue is emptied so that a later call
    // does not report these entries as its own.
    ERR_clear_error();
    return md5 != nullptr ? 0 : kNteProviderDllFail;
  }

  OSSL_LIB_CTX* library = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  OSSL_PROVIDER* standard = nullptr;
  EVP_CIPHER* rc4 = nullptr;
  EVP_MD* md5 = nullptr;
  std::unique_ptr<KeyContainer> container;
};

enum class Acquire { kOpen, kCreate };

// One acquisition attempt on the container at `path`: 0 with `out` set, or the error.
std::uint32_t AcquireContext(const std::string& path, Acquire how, std::unique_ptr<Provider>& out) {
  // A failed attempt destroys this provider on return and leaves `out` untouched, so a caller can
  // try again with the same pointer.
  auto provider = std::make_unique<Provider>();
  if (std::uint32_t error = provider->Load()) return error;
  provider->container = std::make_unique<KeyContainer>(provider->library, path);
  std::uint32_t error =
      how == Acquire::kOpen ? provider->container->Open() : provider->container->Create();
  if (error == 0) out = std::move(provider);
  return error;
}

std::string ContainerPath(const std::string& key_store) {
  return key_store + "/" + kKeyContainerName + ".pem";
}

// RC4 of `data` in place, from the start of the key stream of `key`.
bool Rc4InPlace(const EVP_CIPHER* rc4, const unsigned char* key, std::string& data,
                std::uint32_t& error) {
  // A new context for each call puts the key stream back at its start. RC4 only XORs that stream
  // onto the data, so the same function also decrypts for DecryptWithKeyBlob.
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  int length = 0;
  // The length parameter of EVP_EncryptUpdate is an int, hence the INT_MAX limit. A stream cipher
  // gives out as many bytes as it takes in, so the buffer can be both input and output and no
  // final block follows.
  if (data.size() > INT_MAX || context == nullptr ||
      EVP_EncryptInit_ex2(context.get(), rc4, key, nullptr, nullptr) != 1 ||
      EVP_EncryptUpdate(context.get(), bytes, &length, bytes, static_cast<int>(data.size())) != 1) {
    error = TakeOpenSslError();
    return false;
  }
  return true;
}

// The bytes hashed into an RC4 key: material character i plus 2 at even i and plus 1 at odd i
// (8-bit arithmetic), a 0 stored as 1. The material is at most kMaxKeyMaterialLength long.
std::string KeyWorkArea(const std::string& material) {
  std::string area(kMaxKeyMaterialLength, '\0');
  for (std::size_t i = 0; i < material.size(); ++i) {
    // "AB" becomes "CC": 0x41 + 2 and 0x42 + 1 are both 0x43. The sum wraps at 8 bits, so 0xFE at
    // an even index or 0xFF at an odd one gives 0 and is stored as 1.
    auto byte = static_cast<std::uint8_t>(material[i] + (i % 2 == 0 ? 2 : 1));
    area[i] = static_cast<char>(byte == 0 ? 1 : byte);
  }
  area.resize(material.size());
  return area;
}

// Adds one setting's material to `hash` without finishing it; DeriveRc4Key does that. Both plain
// copies are wiped whether or not the update worked.
bool HashMaterial(EVP_MD_CTX* hash, const KeyMaterialSetting& setting, std::uint32_t& error) {
  std::string material = SelectByMask(setting.key_text, setting.mask);
  std::string area = KeyWorkArea(material);
  bool ok = EVP_DigestUpdate(hash, area.data(), area.size()) == 1;
  OPENSSL_cleanse(material.data(), material.size());
  OPENSSL_cleanse(area.data(), area.size());
  if (!ok) error = TakeOpenSslError();
  return ok;
}

// The RC4 key of a hash: its digest, cut to 128 bits.
bool DeriveRc4Key(EVP_MD_CTX* hash, std::optional<Rc4Key>& key, std::uint32_t& error) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // MD5 yields exactly 16 bytes, so the cut keeps the whole digest; the size test keeps the copy
  // below from reading past a shorter one.
  if (EVP_DigestFinal_ex(hash, digest, &size) != 1 || size < kRc4KeySize) {
    error = TakeOpenSslError();
    return false;
  }
  key.emplace();
  std::copy(digest, digest + kRc4KeySize, key->begin());
  OPENSSL_cleanse(digest, sizeof digest);
  return true;
}

// Resetting the optional alone would leave the key bytes in memory, so they are overwritten first.
// An empty key is accepted.
void Forget(std::optional<Rc4Key>& key) {
  if (key) OPENSSL_cleanse(key->data(), key->size());
  key.reset();
}

// The modulus of `key`, big-endian and padded to the key's size, and its exponent.
bool RsaPublicNumbers(EVP_PKEY* key, std::string& modulus, std::uint32_t& exponent) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // OpenSSL allocates both numbers, which is why they are freed below on every outcome. The
  // public-key blob has only 32 bits for the exponent, so a longer one is refused; 65537 needs 17.
  bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
            EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1 && BN_num_bits(e) <= 32;
  if (ok) {
    // The padding keeps leading zero bytes, because BuildPublicKeyBlob derives the bit length from
    // the size of this string. A 2048-bit key gives 256 bytes.
    modulus.assign(static_cast<std::size_t>(EVP_PKEY_get_size(key)), '\0');
    ok = BN_bn2binpad(n, reinterpret_cast<unsigned char*>(modulus.data()),
                      static_cast<int>(modulus.size())) > 0;
    exponent = static_cast<std::uint32_t>(BN_get_word(e));
  }
  BN_free(n);
  BN_free(e);
  return ok;
}

}  // namespace

struct CryptoService::State {
  // Declared first so that it is destroyed last, after the key below that was obtained through it.
  std::unique_ptr<Provider> provider;
  PkeyPtr key_exchange_key;
  // An empty optional here or in deployment_key makes EncryptInPlace refuse.
  std::optional<Rc4Key> login_key;
  std::optional<Rc4Key> deployment_key;
  std::string public_key_text;
  // Cleared at the beginning of each Start and set when the container's trust check or the reading
  // of the key material file fails.
  std::string file_error;
  // The keys of requests whose answers are still to be encrypted.
  SessionKeyCache session_keys;

  // The RC4 session key of a SIMPLEBLOB wrapped under the container's key-exchange key.
  bool ImportKeyBlob(const std::string& key_blob, Rc4Key& key) const;
  // Makes the container anew: creates it, or deletes the damaged one and creates it then.
  // False when it could not be made.
  bool RepairContainer(const std::string& path);
  bool EncryptInPlace(const std::optional<Rc4Key>& key, std::string& data,
                      std::size_t capacity) const;
};

// Reads the shared state without locking, so the caller must hold the service's mutex. `key` is
// written only on success.
bool CryptoService::State::ImportKeyBlob(const std::string& key_blob, Rc4Key& key) const {
  EVP_PKEY* wrapping = key_exchange_key.get();
  std::string wrapped;
  // The provider and the key are tested before EVP_PKEY_get_size uses them. The modulus size fixes
  // the only blob length accepted.
  if (provider == nullptr || wrapping == nullptr ||
      !SimpleBlobCipherText(key_blob, static_cast<std::size_t>(EVP_PKEY_get_size(wrapping)),
                            wrapped)) {
    return false;
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(
      EVP_PKEY_CTX_new_from_pkey(provider->library, wrapping, nullptr));
  bool ok = context != nullptr && EVP_PKEY_decrypt_init(context.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1;
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
  // A bad padding must refuse the blob, as CryptImportKey does, not give a stand-in key.
  unsigned int implicit_rejection = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &implicit_rejection),
      OSSL_PARAM_construct_end()};
  ok = ok && EVP_PKEY_CTX_set_params(context.get(), params) == 1;
#endif
  // PKCS#1 v1.5 decryption never gives more bytes than the cipher text has, so this size is
  // enough. The result must then be exactly 16 bytes long to count as an RC4 key.
  std::vector<unsigned char> plain(wrapped.size());
  std::size_t plain_size = plain.size();
  ok = ok &&
       EVP_PKEY_decrypt(context.get(), plain.data(), &plain_size,
                        reinterpret_cast<const unsigned char*>(wrapped.data()),
                        wrapped.size()) == 1 &&
       plain_size == kRc4KeySize;
  if (ok) std::copy(plain.begin(), plain.begin() + kRc4KeySize, key.begin());
  OPENSSL_cleanse(plain.data(), plain.size());
  // A refused blob is reported by the return value alone, so its errors must not stay queued for
  // the next caller of TakeOpenSslError.
  ERR_clear_error();
  return ok;
}

bool CryptoService::State::RepairContainer(const std::string& path) {
  Logger& log = GetLogger();
  log.Log("NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler");
  log.Log("Trying ::CryptAcquireContext('B')");
  // Creating comes before deleting, so a container that is merely absent is made without any
  // removal. Only when this fails does the code go on to delete and create again.
  std::uint32_t error = AcquireContext(path, Acquire::kCreate, provider);
  if (error == 0) {
    log.Log("Success on Trying ::CryptAcquireContext('B')");
    return true;
  }
  log.Log("Failed ('B') with [0x%x] %s", error, GetSystemErrorText(error).c_str());

  log.Log("Trying ::CryptAcquireContext('C')");
  // The key pair in the deleted file is lost. Start generates a new one when the new container
  // reports kNteNoKey, and the public-key text changes with it.
  error = KeyContainer::Delete(path);
  if (error != 0) {
    log.Log("Failed ('C') with [0x%x] %s", error, GetSystemErrorText(error).c_str());
    log.Log(kStepFailure, error, GetSystemErrorText(error).c_str());
    log.Log("Unable to Delete Keyset...");
    return false;
  }
  log.Log("Success on Trying ::CryptAcquireContext('C')");
  log.Log("Deleted Keyset ...");

  log.Log("Trying ::CryptAcquireContext('D')");
  error = AcquireContext(path, Acquire::kCreate, provider);
  if (error != 0) {
    log.Log("Failed ('D') with [0x%x] %s", error, GetSystemErrorText(error).c_str());
    log.Log(kStepFailure2, error, GetSystemErrorText(error).c_str());
    return false;
  }
  log.Log("Success on Trying ::CryptAcquireContext('D')");
  return true;
}

bool CryptoService::State::EncryptInPlace(const std::optional<Rc4Key>& key, std::string& data,
                                          std::size_t capacity) const {
  // Needed by Rc4InPlace but not passed on: callers see only false.
  std::uint32_t error = 0;
  // The tests run left to right, so neither the provider nor the key is dereferenced when absent.
  // RC4 keeps the length, so comparing the size beforehand is enough.
  return provider != nullptr && key && data.size() <= capacity &&
         Rc4InPlace(provider->rc4, key->data(), data, error);
}

CryptoService::CryptoService() : state_(std::make_unique<State>()) {
  // OpenSSL's exit-time clean-up must run after this object's destructor.
  OPENSSL_init_crypto(0, nullptr);
}

CryptoService::~CryptoService() { Stop(); }

// Holds the mutex from beginning to end, so other calls wait and then see the outcome of the whole
// sequence.
bool CryptoService::Start() {
  platform::MutexLock lock(mutex_);
  State& s = *state_;
  Logger& log = GetLogger();
  // Read once, so the container path and the key material path come from the same settings.
  const Settings settings = CurrentSettings();
  const std::string path = ContainerPath(settings.key_store);
  s.file_error.clear();

  // Whoever could replace the container could read every terminal's session keys.
  if (std::string problem = FileTrustProblem(path); !problem.empty()) {
    s.file_error = "Key container " + path + problem;
    log.Log("%s", s.file_error.c_str());
    return false;
  }
  log.Log("Trying ::CtAcCt('A')");
  std::uint32_t error = AcquireContext(path, Acquire::kOpen, s.provider);
  if (error == 0) {
    log.Log("Success on Trying ::CtAcCt('A')");
  } else {
    log.Log("Failed ('A') with [0x%x] %s", error, GetSystemErrorText(error).c_str());
    // Only these two errors lead to a repair. After another one a first Start goes on without a
    // provider: the next step reports kNteBadUid, no key is obtained, and the method ends with
    // kNteBadKey.
    if (error == kNteBadKeyset || error == kNteBadKeyState) {
      if (!s.RepairContainer(path)) return false;
    } else {
      log.Log("Not Handled When Failure is not NTE_BAD_KEYSET and is not NTE_BAD_KEY_STATE");
    }
  }

  log.Log("Trying ::CtGtUKy('GA')");
  EVP_PKEY* key = nullptr;
  error = s.provider == nullptr ? kNteBadUid : s.provider->container->GetKeyExchangeKey(key);
  if (error == 0) {
    log.Log("Success on Trying CtGtUKy('GA')");
  } else {
    log.Log("Failed ('GA') with [0x%x] %s", error, GetSystemErrorText(error).c_str());
    if (error == kNteNoKey) {
      log.Log("Failure is NTE_NO_KEY");
      log.Log("Trying ::CryptGenKey('GB')");
      // A container without a pair is normal after a repair. The new pair is read back through
      // GetKeyExchangeKey, so `key` is filled the same way as for an existing one.
      error = s.provider->container->GenerateKeyExchangeKey();
      if (error == 0) error = s.provider->container->GetKeyExchangeKey(key);
      if (error != 0) {
        log.Log("Failed ('GB') with [0x%x] %s", error, GetSystemErrorText(error).c_str());
        log.Log(kStepFailure, error, GetSystemErrorText(error).c_str());
        return false;
      }
      log.Log("Success on Trying CryptGenKey('GB')");
    } else {
      log.Log("Not Handled When Failure is not NTE_NO_KEY");
    }
  }
  // Takes ownership of the key and frees one held from an earlier Start.
  s.key_exchange_key.reset(key);

  std::string modulus;
  std::uint32_t exponent = 0;
  if (s.key_exchange_key == nullptr ||
      !RsaPublicNumbers(s.key_exchange_key.get(), modulus, exponent)) {
    error = s.key_exchange_key == nullptr ? kNteBadKey : TakeOpenSslError();
    log.Log(kStepFailure, error, GetSystemErrorText(error).c_str());
    return false;
  }
  // With a 2048-bit key the blob has 8 + 12 + 256 = 276 bytes, so the text is 552 hexadecimal
  // digits between the two control characters.
  s.public_key_text = kDc1 + HexEncode(BuildPublicKeyBlob(modulus, exponent)) + kDc2;

  // Two separate hashes keep the login key and the deployment key independent of each other.
  DigestContextPtr login_hash(EVP_MD_CTX_new());
  DigestContextPtr deployment_hash(EVP_MD_CTX_new());
  if (login_hash == nullptr || deployment_hash == nullptr ||
      EVP_DigestInit_ex2(login_hash.get(), s.provider->md5, nullptr) != 1 ||
      EVP_DigestInit_ex2(deployment_hash.get(), s.provider->md5, nullptr) != 1) {
    error = TakeOpenSslError();
    log.Log(kStepFailure, error, GetSystemErrorText(error).c_str());
    return false;
  }

  KeyMaterial material;
  if (!ReadKeyMaterialFile(settings.key_material_file, material, s.file_error)) {
    log.Log("%s", s.file_error.c_str());
    return false;
  }
  // The result is kept rather than acted on at once, so that the loop below wipes the key texts
  // and masks on failure too.
  bool hashed = HashMaterial(login_hash.get(), material.login, error) &&
                HashMaterial(deployment_hash.get(), material.deployment, error);
  for (KeyMaterialSetting* setting : {&material.login, &material.deployment}) {
    OPENSSL_cleanse(setting->key_text.data(), setting->key_text.size());
    OPENSSL_cleanse(setting->mask.data(), setting->mask.size());
  }
  if (!hashed || !DeriveRc4Key(login_hash.get(), s.login_key, error) ||
      !DeriveRc4Key(deployment_hash.get(), s.deployment_key, error)) {
    log.Log(kStepFailure, error, GetSystemErrorText(error).c_str());
    return false;
  }
  return true;
}

// Clearing the session cache is more than hygiene: EncryptWithKeyBlob uses the provider without a
// test once it has found a cached key. The RSA key is released before the provider it came from.
bool CryptoService::Stop() {
  platform::MutexLock lock(mutex_);
  State& s = *state_;
  Forget(s.login_key);
  Forget(s.deployment_key);
  s.session_keys.Clear();
  s.key_exchange_key.reset();
  s.provider.reset();
  return true;
}

std::string CryptoService::GetFileError() {
  platform::MutexLock lock(mutex_);
  return state_->file_error;
}

std::string CryptoService::GetPublicKeyText() {
  platform::MutexLock lock(mutex_);
  return state_->public_key_text;
}

bool CryptoService::GenRandom(std::size_t count, std::string& buffer) {
  platform::MutexLock lock(mutex_);
  if (state_->provider == nullptr) return false;
  // Filled apart from `buffer`, so a failed draw leaves the caller's string alone.
  std::string bytes(count, '\0');
  if (RAND_bytes_ex(state_->provider->library, reinterpret_cast<unsigned char*>(bytes.data()),
                    count, 0) != 1) {
    ERR_clear_error();
    return false;
  }
  buffer = std::move(bytes);
  return true;
}

bool CryptoService::EncryptWithLoginKey(std::string& data, std::size_t capacity) {
  platform::MutexLock lock(mutex_);
  return state_->EncryptInPlace(state_->login_key, data, capacity);
}

bool CryptoService::EncryptWithDeploymentKey(std::string& data, std::size_t capacity) {
  platform::MutexLock lock(mutex_);
  return state_->EncryptInPlace(state_->deployment_key, data, capacity);
}

bool CryptoService::DecryptWithKeyBlob(const std::string& key_blob, const std::string& cipher_text,
                                       std::string& out) {
  platform::MutexLock lock(mutex_);
  Rc4Key key;
  if (!state_->ImportKeyBlob(key_blob, key)) return false;
  // Counts the digits before the first NUL: "4A4B", a NUL and any tail give 4 digits and 2 bytes.
  // Two digits make a byte, so an odd count is refused.
  std::size_t length = cipher_text.find('\0');
  if (length == std::string::npos) length = cipher_text.size();
  bool ok = !cipher_text.empty() && length % 2 == 0;
  std::string bytes;
  if (ok) {
    bytes = HexDecode(std::string_view(cipher_text).substr(0, length));
    std::uint32_t error = 0;
    ok = Rc4InPlace(state_->provider->rc4, key.data(), bytes, error);
    if (!ok) GetLogger().Log("Error %x during CryptDecrypt!", error);
  }
  // The answer to this request is encrypted under the same blob.
  if (ok) state_->session_keys.Put(key_blob, key);
  OPENSSL_cleanse(key.data(), key.size());
  // Without a NUL, find returns npos and substr keeps the whole text.
  if (ok) out = bytes.substr(0, bytes.find('\0'));
  return ok;
}

bool CryptoService::EncryptWithKeyBlob(const std::string& key_blob, std::string& out,
                                       const std::string& plain_text) {
  platform::MutexLock lock(mutex_);
  Rc4Key key;
  // Success on either side means there is a provider: ImportKeyBlob tests for it, and the cache is
  // filled only after an import and emptied by Stop.
  if (!state_->session_keys.Take(key_blob, key) && !state_->ImportKeyBlob(key_blob, key)) {
    return false;
  }
  // RC4 works in place, so it gets a copy. NULs inside the text are encrypted like other bytes,
  // and the hexadecimal result is twice as long: 10 bytes give 20 digits.
  std::string bytes = plain_text;
  std::uint32_t error = 0;
  bool ok = Rc4InPlace(state_->provider->rc4, key.data(), bytes, error);
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    GetLogger().Log("Error %x during CryptEncrypt!", error);
    return false;
  }
  out = HexEncode(bytes);
  return true;
}

CryptoService& GetCryptoService() {
  // Built on the first call, which C++ makes thread-safe, and destroyed at exit, when the
  // destructor's Stop wipes the keys.
  static CryptoService service;
  return service;
}

std::string GetSystemErrorText(std::uint32_t error) {
  switch (error) {
    case kNteBadUid:
      return "Bad UID.";
    case kNteBadKey:
      return "Bad Key.";
    case kNteBadKeyState:
      return "Key not valid for use in specified state.";
    case kNteNoKey:
      return "Key does not exist.";
    case kNteExists:
      return "Object already exists.";
    case kNteBadKeyset:
      return "Keyset does not exist";
    case kNteProviderDllFail:
      return "Provider DLL failed to initialize correctly.";
    case kNteFail:
      return "An internal error occurred.";
    default:
      break;
  }
  constexpr std::uint32_t kNteFacility = 0x80090000;
  constexpr std::uint32_t kLastErrno = 0xFFFF;
  // Must come before the OpenSSL tests: these numbers have the top bit set, which ERR_SYSTEM_ERROR
  // would take for a system error.
  if ((error & 0xFFFF0000) == kNteFacility) return "";
  // OpenSSL codes carry a library number above bit 22, so they are larger than 0xFFFF and do not
  // collide with errno values such as 2.
  if (error <= kLastErrno) return platform::SystemErrorText(static_cast<int>(error));
  // OpenSSL marks a wrapped errno with the top bit and keeps its value in the reason part.
  if (ERR_SYSTEM_ERROR(error)) return platform::SystemErrorText(ERR_GET_REASON(error));
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  const char* reason = ERR_reason_error_string(error);
  return reason != nullptr ? reason : "";
}

}  // namespace qvx

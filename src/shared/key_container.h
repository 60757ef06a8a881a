// KeyContainer: the named key container as a file store. "<key store>/<name>.pem" holds the RSA
// key-exchange pair as PKCS#8 PEM, the file 0600 in a 0700 folder; an empty file is a container
// without a key. Results are 0 or the numbers CryptoAPI gives for the same case (NTE_ values), or
// an errno value where the system refused. Not synchronised: the crypto service serialises every
// use.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>

namespace qvx {

inline constexpr std::uint32_t kNteBadUid = 0x80090001;
inline constexpr std::uint32_t kNteBadKey = 0x80090003;
inline constexpr std::uint32_t kNteBadKeyState = 0x8009000B;
inline constexpr std::uint32_t kNteNoKey = 0x8009000D;
inline constexpr std::uint32_t kNteExists = 0x8009000F;
inline constexpr std::uint32_t kNteBadKeyset = 0x80090016;
inline constexpr std::uint32_t kNteProviderDllFail = 0x8009001D;
inline constexpr std::uint32_t kNteFail = 0x80090020;

inline constexpr int kKeyExchangeKeyBits = 1024;

class KeyContainer {
 public:
  // `library` must outlive the container.
  KeyContainer(OSSL_LIB_CTX* library, std::string path);
  ~KeyContainer();
  KeyContainer(const KeyContainer&) = delete;
  KeyContainer& operator=(const KeyContainer&) = delete;

  // Opens the existing container: kNteBadKeyset when there is no file, kNteBadKeyState when it
  // cannot be read or holds something other than one RSA key pair.
  std::uint32_t Open();
  // Makes a new, empty container (and its folders): kNteExists when there is one already.
  std::uint32_t Create();
  // Removes the container at `path`: kNteBadKeyset when there is none.
  static std::uint32_t Delete(const std::string& path);

  // The container's key-exchange pair as a new reference for the caller to free: kNteNoKey when
  // the container holds none.
  std::uint32_t GetKeyExchangeKey(EVP_PKEY*& key) const;
  // Makes a key pair of kKeyExchangeKeyBits (exponent 65537) and stores it in the container,
  // replacing the file whole.
  std::uint32_t GenerateKeyExchangeKey();

 private:
  OSSL_LIB_CTX* const library_;
  const std::string path_;
  EVP_PKEY* key_ = nullptr;
};

// Creates every missing folder of `folder` (the key store), each 0700. 0 or errno.
int MakePrivateFolders(const std::string& folder);

// The OpenSSL error code of the last failure on this thread (kNteFail when there is none); the
// thread's error queue is emptied.
std::uint32_t TakeOpenSslError();

}  // namespace qvx

/*
 * Encrypts texts with AES-256-GCM under a key that is read from a file, or made and saved there
 * when it is missing and the caller allows it. A load has to succeed before a text can be sealed
 * or opened, and a failed reload withdraws that permission. A sealed text is the nonce, the
 * encrypted bytes and the tag in a row, so opening it takes nothing but the key.
 */
#include "shared/text_sealer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "platform/system_error.h"
#include "platform/whole_file.h"
#include "shared/atomic_file.h"
#include "shared/file_trust.h"
#include "shared/key_material.h"
#include "shared/unreadable_file.h"

namespace qvx {
namespace {

constexpr mode_t kKeyFileMode = 0600;
// Seal and Unseal set no nonce length, so this has to stay at OpenSSL's default for GCM, 12 bytes.
// Another value here or for the tag would make texts sealed earlier unreadable.
constexpr int kNonceLength = 12;
constexpr int kTagLength = 16;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

unsigned char* Bytes(std::string& text, size_t offset) {
  return reinterpret_cast<unsigned char*>(text.data()) + offset;
}

}  // namespace

TextSealer::~TextSealer() {
  // OPENSSL_cleanse is used because a plain memset just before the memory is given up may be
  // optimised away.
  OPENSSL_cleanse(key_.data(), key_.size());
  EVP_CIPHER_free(cipher_);
}

TextSealer::LoadResult TextSealer::Load(const std::string& path, bool create, std::string& error) {
  loaded_ = false;
  if (cipher_ == nullptr) cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher_ == nullptr) {
    error = " cannot be used: the cipher AES-256-GCM is missing";
    return LoadResult::kFailed;
  }
  // A key that others could replace would let them read what is sealed from then on.
  error = FileTrustProblem(path);
  if (!error.empty()) return LoadResult::kFailed;
  const LoadResult read = ReadKey(path, error);
  // Only a missing file leads on to a new key. An unreadable or damaged one is reported, since a
  // new key could not open what was sealed under the old one.
  if (read != LoadResult::kMissing || !create) return read;
  if (const int folder_error = MakeOwnerFolders(std::filesystem::path(path).parent_path())) {
    error = " cannot be made: " + platform::SystemErrorText(folder_error);
    return LoadResult::kFailed;
  }
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    error = " cannot be made: no random bytes";
    return LoadResult::kFailed;
  }
  std::string content(key_.begin(), key_.end());
  AtomicFileWriter writer(path, kKeyFileMode);
  // CommitIfAbsent leaves a key alone that has appeared since ReadKey looked.
  const bool written = writer.Create() && writer.CommitIfAbsent(content);
  OPENSSL_cleanse(content.data(), content.size());
  if (!written) {
    OPENSSL_cleanse(key_.data(), key_.size());
    // Another server made the key first; what it seals is under that key, so this one uses it too.
    if (writer.error() == EEXIST) {
      const LoadResult winner = ReadKey(path, error);
      if (winner != LoadResult::kMissing) return winner;
    }
    error = " cannot be made: " + platform::SystemErrorText(writer.error());
    return LoadResult::kFailed;
  }
  loaded_ = true;
  return LoadResult::kCreated;
}

TextSealer::LoadResult TextSealer::ReadKey(const std::string& path, std::string& error) {
  std::string content;
  struct stat status {};
  const int read_error = platform::ReadWholeFile(path, content, &status);
  if (read_error == ENOENT) return LoadResult::kMissing;
  if (read_error != 0) {
    error = UnreadableFileProblem(path, read_error, FileReaders::kOwnerOnly);
    return LoadResult::kFailed;
  }
  error = SecretFileProblem(status);
  // The file holds the bare key bytes: a single added line end makes it one byte too long, and it
  // is refused.
  if (error.empty() && content.size() != key_.size()) {
    error = " does not hold a key of " + std::to_string(key_.size()) + " bytes";
  }
  if (error.empty()) std::copy(content.begin(), content.end(), key_.begin());
  OPENSSL_cleanse(content.data(), content.size());
  loaded_ = error.empty();
  return loaded_ ? LoadResult::kLoaded : LoadResult::kFailed;
}

bool TextSealer::Seal(std::string_view plain, std::string& sealed) const {
  if (!loaded_) return false;
  // A text of 5 bytes gives 33: the nonce in bytes 0 to 11, the encrypted text in 12 to 16, the
  // tag in 17 to 32. `plain` must not be a view of `sealed`, which is overwritten here.
  sealed.assign(kNonceLength + plain.size() + kTagLength, '\0');
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  // The nonce is drawn anew for each text, because GCM loses its protection when one repeats under
  // the same key. The tag can be fetched only after the final step, which adds no bytes in GCM.
  return context != nullptr && RAND_bytes(Bytes(sealed, 0), kNonceLength) == 1 &&
         EVP_EncryptInit_ex(context.get(), cipher_, nullptr, key_.data(), Bytes(sealed, 0)) == 1 &&
         EVP_EncryptUpdate(context.get(), Bytes(sealed, kNonceLength), &length, Bytes(plain),
                           static_cast<int>(plain.size())) == 1 &&
         EVP_EncryptFinal_ex(context.get(), Bytes(sealed, kNonceLength + plain.size()), &length) ==
             1 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagLength,
                             Bytes(sealed, kNonceLength + plain.size())) == 1;
}

bool TextSealer::Unseal(std::string_view sealed, std::string& plain) const {
  // The shortest sealed text has 28 bytes and opens to an empty one.
  if (!loaded_ || sealed.size() < kNonceLength + kTagLength) return false;
  const size_t cipher_length = sealed.size() - kNonceLength - kTagLength;
  std::string tag(sealed.substr(kNonceLength + cipher_length));
  plain.assign(cipher_length, '\0');
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  // The update step writes plain text before anything is verified. Only the final step compares
  // the tag, which therefore has to be set before it.
  const bool opened =
      context != nullptr &&
      EVP_DecryptInit_ex(context.get(), cipher_, nullptr, key_.data(), Bytes(sealed)) == 1 &&
      EVP_DecryptUpdate(context.get(), Bytes(plain, 0), &length, Bytes(sealed) + kNonceLength,
                        static_cast<int>(cipher_length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), Bytes(plain, cipher_length), &length) == 1;
  if (!opened) {
    // Text that failed the check must not reach the caller.
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
  }
  return opened;
}

}  // namespace qvx

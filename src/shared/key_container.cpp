/*
 * Keeps one RSA key pair in a PEM file and a loaded copy of it in key_. Create makes the folders
 * and an empty file, Open loads what the file holds, and GenerateKeyExchangeKey stores a fresh
 * pair before it replaces key_. GetKeyExchangeKey serves from memory alone, so it needs an earlier
 * Open or generation that left a key there.
 */
#include "shared/key_container.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "platform/whole_file.h"
#include "shared/atomic_file.h"

namespace qvx {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// A container whose PEM asks for a passphrase is damaged: there is nobody to type one.
int RefusePassphrase(char*, int, int, void*) { return 0; }

}  // namespace

int MakePrivateFolders(const std::string& folder) {
  std::filesystem::path partial;
  // Grows the path one part at a time: "/a/b" tries "/", "/a" and "/a/b". EEXIST passes, so
  // folders already there keep their mode. An empty `folder` has no parts and gives 0.
  for (const std::filesystem::path& part : std::filesystem::path(folder)) {
    partial /= part;
    if (mkdir(partial.c_str(), kFolderMode) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

KeyContainer::KeyContainer(OSSL_LIB_CTX* library, std::string path)
    : library_(library), path_(std::move(path)) {}

KeyContainer::~KeyContainer() { EVP_PKEY_free(key_); }

std::uint32_t KeyContainer::Open() {
  std::string pem;
  struct stat status {};
  int error = platform::ReadWholeFile(path_, pem, &status);
  if (error == ENOENT) return kNteBadKeyset;
  if (error != 0 || !S_ISREG(status.st_mode)) return kNteBadKeyState;
  if (pem.empty()) return 0;

  // The BIO reads straight from pem's buffer without copying it, so pem may be wiped only after
  // the PEM read below.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio == nullptr ? nullptr
                                 : PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, RefusePassphrase,
                                                              nullptr, library_, nullptr);
  OPENSSL_cleanse(pem.data(), pem.size());
  // A failed parse leaves entries in the thread's error queue, which a later TakeOpenSslError
  // would report as its own.
  ERR_clear_error();
  if (key == nullptr) return kNteBadKeyState;
  if (!EVP_PKEY_is_a(key, "RSA")) {
    EVP_PKEY_free(key);
    return kNteBadKeyState;
  }
  // Swapped only after the checks above, so a failed Open leaves the earlier key in place; freeing
  // a null key_ does nothing.
  EVP_PKEY_free(key_);
  key_ = key;
  return 0;
}

std::uint32_t KeyContainer::Create() {
  if (int error = MakePrivateFolders(std::filesystem::path(path_).parent_path().string()))
    return error;
  // O_EXCL makes the existence test and the creation one step: of two callers racing for one name,
  // the second gets kNteExists.
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) return errno == EEXIST ? kNteExists : static_cast<std::uint32_t>(errno);
  close(fd);
  return 0;
}

std::uint32_t KeyContainer::Delete(const std::string& path) {
  if (unlink(path.c_str()) == 0) return 0;
  return errno == ENOENT ? kNteBadKeyset : static_cast<std::uint32_t>(errno);
}

std::uint32_t KeyContainer::GetKeyExchangeKey(EVP_PKEY*& key) const {
  if (key_ == nullptr) return kNteNoKey;
  // The extra reference keeps the caller's key valid even after key_ is replaced or the container
  // is destroyed.
  if (EVP_PKEY_up_ref(key_) != 1) return TakeOpenSslError();
  key = key_;
  return 0;
}

std::uint32_t KeyContainer::GenerateKeyExchangeKey() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(
      EVP_PKEY_CTX_new_from_name(library_, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  // The public exponent is OpenSSL's default, 65537.
  if (context == nullptr || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), kKeyExchangeKeyBits) != 1 ||
      EVP_PKEY_generate(context.get(), &key) != 1) {
    return TakeOpenSslError();
  }

  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  char* pem = nullptr;
  long pem_size = 0;
  if (bio == nullptr ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      (pem_size = BIO_get_mem_data(bio.get(), &pem)) <= 0) {
    EVP_PKEY_free(key);
    return TakeOpenSslError();
  }
  // pem points into the BIO's own buffer, so the text is copied out for the writer and the copy
  // wiped below.
  std::string content(pem, static_cast<size_t>(pem_size));
  AtomicFileWriter writer(path_, kFileMode);
  // The outcome is held in a flag so that the wipe runs on success and failure alike.
  bool stored = writer.Create() && writer.Commit(content);
  OPENSSL_cleanse(content.data(), content.size());
  if (!stored) {
    EVP_PKEY_free(key);
    return static_cast<std::uint32_t>(writer.error());
  }
  // The old key goes only once the new one is stored; until then a failure leaves key_ as it was.
  EVP_PKEY_free(key_);
  key_ = key;
  return 0;
}

std::uint32_t TakeOpenSslError() {
  unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  // kNteFail stands in for an empty queue, so a failure is never returned as 0.
  return error != 0 ? static_cast<std::uint32_t>(error) : kNteFail;
}

}  // namespace qvx

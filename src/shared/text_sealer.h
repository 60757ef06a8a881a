// TextSealer: seals short texts with AES-256-GCM under a key kept in a file of its own, apart
// from where the sealed texts are kept: 32 random bytes, made at first use with mode 0600 and
// refused when group or others may read it, when it belongs to another user or when others could
// replace it (FileTrustProblem). A copy of the sealed texts alone then reveals none of them. A
// sealed text is a fresh 12-byte nonce, the cipher text and the 16-byte tag, so a changed byte
// makes it fail to open. Load is not synchronised; once loaded, Seal and Unseal may run on any
// thread at once.
#pragma once

#include <openssl/types.h>

#include <array>
#include <string>
#include <string_view>

namespace qvx {

class TextSealer {
 public:
  enum class LoadResult {
    kLoaded,   // the key file was read
    kCreated,  // there was none: a new key is in it now
    kMissing,  // there is none, and none was to be made
    kFailed,   // it cannot be read, made or used; `error` says why
  };

  TextSealer() = default;
  ~TextSealer();
  TextSealer(const TextSealer&) = delete;
  TextSealer& operator=(const TextSealer&) = delete;

  // Reads the key from `path`; when the file is missing and `create` is set, makes a new key
  // there (and the folders to it, 0700). Of makers at once the first one's key is the file's,
  // and the others load it. `error` completes "<path>" when the result is kFailed.
  LoadResult Load(const std::string& path, bool create, std::string& error);
  bool IsLoaded() const { return loaded_; }

  // False only when the cipher cannot run (or no key is loaded).
  bool Seal(std::string_view plain, std::string& sealed) const;
  // False when `sealed` was not sealed under this key or was changed since.
  bool Unseal(std::string_view sealed, std::string& plain) const;

 private:
  // Reads the key file at `path`: kLoaded, kFailed with `error`, or kMissing when there is none.
  LoadResult ReadKey(const std::string& path, std::string& error);

  std::array<unsigned char, 32> key_{};
  bool loaded_ = false;
  // Fetched once: an implicit fetch on every seal would cost as much as the sealing.
  EVP_CIPHER* cipher_ = nullptr;
};

}  // namespace qvx

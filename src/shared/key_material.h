// The key material file: sections [LoginKeyMaterial] and [DeploymentKeyMaterial], each with Key=
// (the key text) and Mask= (one mask byte per key character, in hexadecimal). Like an ssh key the
// file must belong to the user and be unreadable by group and others, and nobody else may change
// it or its folders (FileTrustProblem). No value of it ever reaches an error text. Pure
// functions; any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace qvx {

// The most characters a key's mask may select (the size of the key's work area).
inline constexpr std::size_t kMaxKeyMaterialLength = 100;

struct KeyMaterialSetting {
  std::string key_text;
  std::string mask;  // the mask bytes, one per character of key_text
};

struct KeyMaterial {
  KeyMaterialSetting login;
  KeyMaterialSetting deployment;
};

// The characters of `key_text` whose byte at the same position of `mask` is not 1 (a position
// past the end of the mask keeps its character).
std::string SelectByMask(const std::string& key_text, const std::string& mask);

// What keeps a file of `status` from holding a secret, completing "<what> <path>": "" for a
// regular file of the user the server runs as that group and others cannot read.
std::string SecretFileProblem(const struct stat& status);

// Reads and checks the file at `path`. On failure `error` names the file, the problem and, where
// there is one, the fix; `material` is left as it was.
bool ReadKeyMaterialFile(const std::string& path, KeyMaterial& material, std::string& error);

}  // namespace qvx

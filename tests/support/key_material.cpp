/*
 * Writes both keys and their masks as an INI-style text; the overload without masks builds zero
 * masks and calls the other.
 */
#include "support/key_material.h"

#include <sys/stat.h>

#include "support/temp_dir.h"

namespace qvx::testing {

void WriteKeyMaterialFile(const std::string& path, const std::string& login_key,
                          const std::string& deployment_key) {
  // A mask has two digits for each key character, so a key of 16 characters gets 32 zeros.
  WriteKeyMaterialFile(path, login_key, std::string(2 * login_key.size(), '0'), deployment_key,
                       std::string(2 * deployment_key.size(), '0'));
}

void WriteKeyMaterialFile(const std::string& path, const std::string& login_key,
                          const std::string& login_mask, const std::string& deployment_key,
                          const std::string& deployment_mask) {
  WriteFile(path, "[LoginKeyMaterial]\nKey=" + login_key + "\nMask=" + login_mask +
                      "\n[DeploymentKeyMaterial]\nKey=" + deployment_key +
                      "\nMask=" + deployment_mask + "\n");
  // Set after the write, so the umask does not decide the final mode.
  chmod(path.c_str(), 0600);
}

}  // namespace qvx::testing

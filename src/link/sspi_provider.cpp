#include "link/sspi_provider.h"

#include <openssl/ssl.h>

#include <cerrno>

#include "platform/whole_file.h"
#include "shared/file_trust.h"
#include "shared/logger.h"
#include "shared/settings.h"
#include "shared/unreadable_file.h"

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

bool SspiProvider::AcquireClientCredentials() {
  // The CA file decides which servers the links trust: nobody else may change it.
  const std::string ca_file = CurrentSettings().processor_ca_file;
  file_error_.clear();
  std::string problem = FileTrustProblem(ca_file);
  // Read now, so that a file that the server's user may not read stops the start with its fix
  // rather than failing every certificate check later. One that is missing yet may still come.
  if (problem.empty() && !ca_file.empty()) {
    std::string content;
    const int error = platform::ReadWholeFile(ca_file, content);
    if (error != 0 && error != ENOENT) {
      problem = UnreadableFileProblem(ca_file, error, FileReaders::kAnyone);
    }
  }
  if (!problem.empty()) {
    file_error_ = "CA file " + ca_file + problem;
    GetLogger().Log("%s", file_error_.c_str());
    return false;
  }
  return credentials_.Acquire() == SEC_E_OK;
}

std::string SspiProvider::GetFileError() const { return file_error_; }

SspiProvider& GetSspiProvider() {
  static SspiProvider provider;
  return provider;
}

}  // namespace qvx

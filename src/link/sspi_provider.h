// SspiProvider: the process-wide owner of the TLS library and of the client credentials that
// every TLS client of the system is given. Started on the user-interface thread before the first
// client exists and unloaded after the last one has gone; in between, any number of threads use
// the credentials at once.
#pragma once

#include <string>

#include "link/security_context.h"

namespace qvx {

class SspiProvider {
 public:
  SspiProvider() = default;
  virtual ~SspiProvider() { Unload(); }
  SspiProvider(const SspiProvider&) = delete;
  SspiProvider& operator=(const SspiProvider&) = delete;

  // Loads the library, then acquires the credentials; false when either fails (then unloaded).
  // The credentials are refused when others could change the CA file of
  // CurrentSettings().processor_ca_file (FileTrustProblem) or it is there but cannot be read.
  bool Start();
  // Frees the credentials. Always true.
  bool Unload();

  SecurityCredentials& GetCredentials() { return credentials_; }
  // What was wrong with the CA file when that stopped the last Start: the file, the problem and
  // the fix. Empty otherwise.
  std::string GetFileError() const;

 private:
  bool LoadSecurityLibrary();
  bool AcquireClientCredentials();

  SecurityCredentials credentials_;
  std::string file_error_;
};

// The process-wide provider.
SspiProvider& GetSspiProvider();

}  // namespace qvx

/*
 * Runs one download and leaves its outcome in the client's success flag.
 */
#include "download/parameter_download.h"

namespace qvx {

int RetrieveParametersThreadProc(DeploymentClient& client) {
  client.SetLastOperationSucceeded(false);
  if (client.RetrieveParameters()) client.SetLastOperationSucceeded(true);
  return 0;
}

}  // namespace qvx

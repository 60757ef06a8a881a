// The worker side of the Load New Parameters flow: RetrieveParametersThreadProc is the routine
// that one download runs on a worker thread (platform::RunOnWorkerThread).
#pragma once

#include "download/deployment_client.h"

namespace qvx {

// Clears the client's last-operation-succeeded flag, downloads, and sets the flag when the
// download succeeded. Returns 0.
int RetrieveParametersThreadProc(DeploymentClient& client);

}  // namespace qvx

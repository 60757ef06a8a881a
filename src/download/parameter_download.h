// The worker side of the Load New Parameters flow: RunOnWorkerThread runs a routine on a worker
// thread while the calling thread (the user-interface thread) keeps its window messages flowing,
// and returns only once the thread has ended, so the routine may use the caller's objects.
// RetrieveParametersThreadProc is the routine of one download.
#pragma once

#include <functional>

#include "download/deployment_client.h"

namespace qvx {

// A thread that cannot be started is reported in a message box; `routine` then never runs.
void RunOnWorkerThread(const std::function<void()>& routine);

// Clears the client's last-operation-succeeded flag, downloads, and sets the flag when the
// download succeeded. Returns 0.
int RetrieveParametersThreadProc(DeploymentClient& client);

}  // namespace qvx

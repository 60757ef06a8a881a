#include "download/parameter_download.h"

#include "platform/event.h"
#include "platform/message_pump.h"
#include "platform/worker_thread.h"
#include "shared/message_box.h"

namespace qvx {

void RunOnWorkerThread(const std::function<void()>& routine) {
  platform::Event ended(platform::Event::Mode::kManualReset);
  platform::WorkerThread thread;
  if (!thread.Create([&] {
        routine();
        ended.Set();
      })) {
    ShowMessageBox("The Thread could NOT be started.\r\nThis error is FATAL!");
    return;
  }
  thread.Resume();
  platform::WaitWithMessagePump({&ended});
  // Also after a quit message: the routine uses the caller's objects until it ends.
  thread.WaitForExit(platform::kInfinite);
}

int RetrieveParametersThreadProc(DeploymentClient& client) {
  client.SetLastOperationSucceeded(false);
  if (client.RetrieveParameters()) client.SetLastOperationSucceeded(true);
  return 0;
}

}  // namespace qvx

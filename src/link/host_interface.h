// HostInterface: brings the transactions that terminals queued in the table of transactions in
// flight to the card processor and back. Its processing thread looks at the table when a record
// is added and at least every 50 ms, carries out the terminals' abort requests and starts one
// short-lived worker thread per queued transaction; the worker routes it over IP (a new TLS
// connection to the current endpoint) or hands it to the dial backup server, and writes the
// outcome back into the table.
// Start and Stop are called on the user-interface thread. A worker that a stop gave up waiting for
// goes on to its end; the destructor waits for every worker, so none outlives the object or the
// process-wide objects it uses at exit.
#pragma once

#include <cstdint>
#include <string>

#include "engine/transaction.h"
#include "engine/transaction_queue.h"
#include "link/host_tls_client.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/thread_group.h"
#include "platform/worker_thread.h"

namespace qvx {

// Longest pause of the processing thread between two looks at the table.
inline constexpr uint32_t kHostPollMs = 50;
// How long Stop waits for running workers.
inline constexpr uint32_t kHostStopWaitMs = 20000;
// How often a transaction handed to the dial line looks at its record, and the pause before a
// failed transaction of a call that was already up is queued for a fresh call.
inline constexpr uint32_t kDialPollMs = 250;
inline constexpr uint32_t kDialRetryPauseMs = 1000;

class HostInterface {
 public:
  HostInterface();
  // Stops the interface and waits for every transaction worker to end.
  virtual ~HostInterface();
  HostInterface(const HostInterface&) = delete;
  HostInterface& operator=(const HostInterface&) = delete;

  // True once the processing thread runs. On failure a message box has said why, unless the wait
  // for the thread was ended by a quit message.
  bool Start();
  // Sets HostShutdownEvent, waits up to 20 s for running workers and ends the processing thread.
  // Harmless when not started.
  void Stop();
  // Why the start failed, or "Success".
  std::string GetLastErrorText() const;
  // Replaces the 20 s that Stop waits for running workers (0 restores it).
  static void SetStopWaitForTesting(uint32_t ms);

  // The two passes of one poll cycle over a copy of the table.
  static void CancelAbortedRequests(TransactionList& copy);
  void DispatchQueued(TransactionList& copy);
  // Routes `transaction` by the transport method and leaves the outcome in it.
  static void RouteTransaction(Transaction& transaction);
  // One exchange over the connected `client`; the outcome is left in `transaction`.
  static void ExchangeOverIp(Transaction& transaction, HostTlsClient& client);

 private:
  void ProcessingThread();
  // Runs on its own thread with its own copy of the record; `number` is its entry in workers_.
  void TransactionWorker(Transaction transaction, uint32_t number);
  static void DialHandOff(Transaction& transaction);
  void SetLastErrorText(const std::string& text);

  mutable platform::Mutex error_mutex_;
  std::string last_error_text_ GUARDED_BY(error_mutex_);
  platform::Event started_{platform::Event::Mode::kManualReset};
  platform::Event start_failed_{platform::Event::Mode::kAutoReset};
  platform::Event stop_{platform::Event::Mode::kAutoReset};
  platform::WorkerThread processing_thread_;
  IdList workers_;  // the register of running workers
  platform::ThreadGroup worker_threads_;
};

}  // namespace qvx

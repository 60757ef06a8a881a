// Reversals: AddReversal turns a copy of a transaction that may have been authorised without the
// terminal learning of it into a reversal record and queues it in the reversal intake. The
// ReverseWorker thread moves the intake's records into the table of transactions in flight, where
// the host link sends them, and queues a new attempt after a failed one, at most ten in all.
// AddReversal may be called from any thread. A ReverseWorker is started and stopped by its owner
// on one thread; its other state belongs to its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/transaction.h"
#include "engine/transaction_queue.h"
#include "platform/event.h"
#include "platform/worker_thread.h"

namespace qvx {

inline constexpr int kMaxReversalAttempts = 10;
// The worker's pause between two passes.
inline constexpr uint32_t kReversalPassMs = 150;

// The reversals waiting for the worker (the process-wide reversal intake).
TransactionQueue& GetReversalIntake();

// Queues a reversal of `transaction`: its result fields cleared, type Reversal (a reversal of a
// reversal keeps the first reversed type), state queued, one attempt more; logs why.
void AddReversal(Transaction transaction, const std::string& reason);

class ReverseWorker {
 public:
  ReverseWorker();
  // Stops a worker that still runs.
  ~ReverseWorker();
  ReverseWorker(const ReverseWorker&) = delete;
  ReverseWorker& operator=(const ReverseWorker&) = delete;

  // True once the worker thread runs; false, after a message box, when it could not be started.
  bool Start();
  // Ends the thread, when there is one, and forgets it. Always true.
  bool Stop();
  // True from the moment the thread runs until Stop has ended it.
  bool IsRunning() const { return running_event_.IsSet(); }

  // Replaces the pause between passes (0 restores kReversalPassMs).
  static void SetPassIntervalForTesting(uint32_t ms);

 private:
  void Run();
  void TakeNew();
  void CheckResults();
  void PurgeDone();

  platform::Event running_event_{platform::Event::Mode::kManualReset};
  platform::Event start_failed_event_{platform::Event::Mode::kAutoReset};
  platform::Event stop_event_{platform::Event::Mode::kAutoReset};
  std::unique_ptr<platform::WorkerThread> thread_;
  TransactionList scratch_;
  // Table identifiers of the reversals moved there and not purged yet, in the order of moving.
  std::vector<int32_t> tracked_ids_;
};

}  // namespace qvx

// Reversals: AddReversal turns a copy of a transaction that may have been authorised without the
// terminal learning of it into a reversal record, stores it in the reversal store and queues it
// in the reversal intake. The ReverseWorker thread moves the intake's records into the table of
// transactions in flight, where the host link sends them, and queues a new attempt after a
// failed one, at most ten that reached the processor, each after a pause that doubles from 1 s up
// to 5 minutes. At most Reversal.MaxInFlight attempts are in the table at once; the others wait
// their turn in the order in which they became due (a next attempt once its pause is over). A
// reversal leaves the store once the processor answered it or it was given up; at its start the
// worker takes up what earlier runs left in the store, one reversal for each transaction, and the
// reversals that an earlier run in this process left in the table, so a reversal outlives a stop
// or a crash. It does not start on a store that cannot record.
// AddReversal may be called from any thread. A ReverseWorker is started and stopped by its owner
// on one thread; its other state belongs to its own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/transaction.h"
#include "engine/transaction_queue.h"
#include "platform/event.h"
#include "platform/worker_thread.h"

namespace qvx {

inline constexpr int kMaxReversalAttempts = 10;
// The worker's pause between two passes.
inline constexpr uint32_t kReversalPassMs = 150;
// The pause before a reversal is tried again: the base after its first failed try, doubled after
// each further one, never above the limit.
inline constexpr uint32_t kReversalPauseBaseMs = 1000;
inline constexpr uint32_t kReversalPauseLimitMs = 300000;

// The pause before the next try of a reversal that has failed `failed_tries` times (1 or more).
uint32_t ReversalPauseMs(int failed_tries);

// The reversals waiting for the worker (the process-wide reversal intake).
TransactionQueue& GetReversalIntake();

// Queues a reversal of a copy of `transaction`: its result fields cleared, type Reversal (a
// reversal of a reversal keeps the first reversed type), state queued, one attempt more; logs
// why. The reversal takes the place of the transaction's store entry, and `transaction` gives up
// its StoreKey, so that settling it later leaves the reversal's record alone.
void AddReversal(Transaction& transaction, const std::string& reason);

class ReverseWorker {
 public:
  ReverseWorker();
  // Stops a worker that still runs.
  ~ReverseWorker();
  ReverseWorker(const ReverseWorker&) = delete;
  ReverseWorker& operator=(const ReverseWorker&) = delete;

  // True once the worker thread runs; false, after a message box, when it could not be started or
  // the reversal store cannot record (the box then gives the store's cause and its fix).
  bool Start();
  // Ends the thread, when there is one, and forgets it. Always true.
  bool Stop();
  // True from the moment the thread runs until Stop has ended it.
  bool IsRunning() const { return running_event_.IsSet(); }

  // Replaces the pause between passes (0 restores kReversalPassMs).
  static void SetPassIntervalForTesting(uint32_t ms);
  // Replaces the pause base; the limit keeps its ratio to it (0 restores kReversalPauseBaseMs).
  static void SetPauseBaseForTesting(uint32_t ms);

 private:
  // A reversal waiting for a place in the table, with the tries of it that failed before.
  struct WaitingTry {
    Transaction reversal;
    int failed_tries = 0;
  };
  // A next attempt that is stored and waits out its pause before it joins the waiting line.
  struct PendingTry {
    WaitingTry next;
    uint32_t since;  // tick count at the failure
    uint32_t pause_ms;
  };

  // Queues the reversals that earlier runs stored, and reverses the transactions that were still
  // in flight when the server last stopped; false when the store cannot be opened.
  static bool TakeOverStore();
  // Tracks the reversals that are in the table already: only this worker puts them there, so
  // they are what an earlier run of it left.
  void AdoptTableReversals();
  void Run();
  void TakeNew();
  // Moves the intake's reversals to the end of the waiting line.
  void TakeIntake();
  void CheckResults();
  void PurgeDone();
  void ScheduleNextTry(const Transaction& failed, bool counted);
  static void GiveUp(const Transaction& reversal);
  // Until the next pass: the pass interval, less when a pending try is due sooner, none while a
  // waiting reversal has a free place.
  uint32_t NextWaitMs() const;

  platform::Event running_event_{platform::Event::Mode::kManualReset};
  platform::Event start_failed_event_{platform::Event::Mode::kAutoReset};
  platform::Event stop_event_{platform::Event::Mode::kAutoReset};
  platform::WorkerThread thread_;
  TransactionList scratch_;
  // Table identifiers of the reversals moved there and not purged yet, in the order of moving.
  std::vector<int32_t> tracked_ids_;
  // Failed tries of each tracked reversal before it, counted or not; none for a first one.
  std::unordered_map<int32_t, int> failed_tries_;
  std::vector<PendingTry> pending_tries_;
  std::deque<WaitingTry> waiting_;
  // Reversal.MaxInFlight as the worker started.
  size_t max_in_flight_ = 1;
  // Set whenever a reversal that the worker moved into the table has its outcome.
  std::shared_ptr<platform::Event> answered_ =
      std::make_shared<platform::Event>(platform::Event::Mode::kAutoReset);
};

}  // namespace qvx

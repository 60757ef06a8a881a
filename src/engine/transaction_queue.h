// TransactionQueue: the records that threads hand to each other, each under a queue identifier
// from 1 to 999999 (wrapping to 1). Threads copy records out and write whole records back by
// identifier; no reference into the queue leaves it. Events tell the waiting threads that a
// record was added, or that the answer of a record is due. IdList: the host interface's register
// of running transaction workers. Both are thread-safe: every operation takes the object's lock,
// except TransactionQueue::Count, which reads the count without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "engine/transaction.h"
#include "platform/event.h"
#include "platform/mutex.h"

namespace qvx {

// The highest identifier; the one after it is 1.
inline constexpr uint32_t kMaxQueueId = 999999;

class TransactionQueue {
 public:
  TransactionQueue() = default;
  TransactionQueue(const TransactionQueue&) = delete;
  TransactionQueue& operator=(const TransactionQueue&) = delete;

  // Gives `transaction` the next identifier (in its QueueId) and appends a copy of it, then sets
  // AddedEvent. `answer_due`, when given, is set whenever the record is afterwards written back
  // in a state whose answer is due (IsAnswerDue).
  void Add(Transaction& transaction, std::shared_ptr<platform::Event> answer_due = nullptr);
  // Replaces the contents of `out` with a copy of every record, in queue order.
  void CopyAll(TransactionList& out);
  // The same for the records in state 1 (queued) alone.
  void CopyQueued(TransactionList& out);
  // The number of records; may miss an operation that runs at the same moment.
  uint32_t Count() const;
  // Copies the first record with `id` into `out`; false (and `out` untouched) when there is none.
  bool FindCopy(int32_t id, Transaction& out);
  // Replaces the contents of `out` with copies of the records whose identifier is in `ids`, in
  // queue order: one copy per equal entry of `ids`, at most as many copies as `ids` has entries.
  void CopyForIds(TransactionList& out, const std::vector<int32_t>& ids);
  // Removes the first record with `id`; false when there is none.
  bool Remove(int32_t id);
  // Replaces the first record with `id` by a copy of `transaction` (which keeps its own QueueId);
  // false, and nothing stored, when there is none.
  bool Update(int32_t id, const Transaction& transaction);
  // Removes every record; the identifier sequence goes on where it was.
  void Clear();
  // The same for every record but those of `kept`.
  void ClearExcept(TransactionType kept);

  // Auto-reset: set by every Add, for the one thread that takes what was added.
  platform::Event& AddedEvent() { return added_; }

 private:
  struct Entry {
    Transaction record;
    std::shared_ptr<platform::Event> answer_due;
  };

  std::list<Entry>::iterator FindLocked(int32_t id) REQUIRES(mutex_);

  platform::Mutex mutex_;
  std::list<Entry> entries_ GUARDED_BY(mutex_);
  uint32_t last_id_ GUARDED_BY(mutex_) = 0;
  std::atomic<uint32_t> count_{0};
  platform::Event added_{platform::Event::Mode::kAutoReset};
};

class IdList {
 public:
  IdList() = default;
  IdList(const IdList&) = delete;
  IdList& operator=(const IdList&) = delete;

  // The next number (1 to 999999, wrapping), recorded; 0, and nothing recorded, while
  // HostShutdownEvent is set.
  uint32_t Next();
  // Removes the first entry equal to `number`; false when there is none.
  bool Remove(uint32_t number);
  uint32_t Count();
  // Removes every entry; the sequence goes on where it was.
  void Clear();
  // True when the register is empty, or becomes empty within the time-out.
  bool WaitUntilEmpty(uint32_t timeout_ms);

 private:
  platform::Mutex mutex_;
  std::list<uint32_t> numbers_ GUARDED_BY(mutex_);
  uint32_t last_number_ GUARDED_BY(mutex_) = 0;
  // Set while numbers_ is empty.
  platform::Event empty_{platform::Event::Mode::kManualReset, true};
};

// The process-wide table of transactions in flight.
TransactionQueue& GetTransactionQueue();

}  // namespace qvx

/*
 * Keeps records in a locked list and passes them between threads by copy: Add numbers and appends
 * a record, other threads copy it out, and Update writes it back and signals the event given to
 * Add once the answer is due. IdList uses the same numbering for a register whose event tells when
 * it is empty. Each object keeps its own lock and sequence.
 */
#include "engine/transaction_queue.h"

#include <algorithm>

#include "platform/link_events.h"

namespace qvx {
namespace {

// After 999999 comes 1. From the initial 0 the first number is 1, so 0 stays free to mean "none".
uint32_t NextInSequence(uint32_t last) {
  uint32_t next = last + 1;
  return next > kMaxQueueId ? 1 : next;
}

}  // namespace

void TransactionQueue::Add(Transaction& transaction, std::shared_ptr<platform::Event> answer_due) {
  {
    platform::MutexLock lock(mutex_);
    last_id_ = NextInSequence(last_id_);
    // Numbered before the copy is made, so the caller's record and the stored one carry the same
    // identifier.
    transaction.QueueId = static_cast<int32_t>(last_id_);
    entries_.push_back(Entry{transaction, std::move(answer_due)});
    ++count_;
  }
  // Set after the lock is released, so a woken thread doesn't run straight into a held mutex.
  added_.Set();
}

void TransactionQueue::CopyAll(TransactionList& out) {
  platform::MutexLock lock(mutex_);
  out.clear();
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) out.push_back(entry.record);
}

void TransactionQueue::CopyQueued(TransactionList& out) {
  platform::MutexLock lock(mutex_);
  out.clear();
  for (const Entry& entry : entries_) {
    if (entry.record.State == ProcessingState::kQueued) out.push_back(entry.record);
  }
}

uint32_t TransactionQueue::Count() const { return count_.load(std::memory_order_relaxed); }

bool TransactionQueue::FindCopy(int32_t id, Transaction& out) {
  platform::MutexLock lock(mutex_);
  auto found = FindLocked(id);
  if (found == entries_.end()) return false;
  out = found->record;
  return true;
}

void TransactionQueue::CopyForIds(TransactionList& out, const std::vector<int32_t>& ids) {
  platform::MutexLock lock(mutex_);
  out.clear();
  for (const Entry& entry : entries_) {
    for (int32_t id : ids) {
      if (out.size() >= ids.size()) return;
      if (entry.record.QueueId == id) out.push_back(entry.record);
    }
  }
}

bool TransactionQueue::Remove(int32_t id) {
  platform::MutexLock lock(mutex_);
  auto found = FindLocked(id);
  if (found == entries_.end()) return false;
  entries_.erase(found);
  --count_;
  return true;
}

bool TransactionQueue::Update(int32_t id, const Transaction& transaction) {
  // This shared pointer keeps the event alive past the lock, even if another thread removes the
  // entry before Set.
  std::shared_ptr<platform::Event> answer_due;
  {
    platform::MutexLock lock(mutex_);
    auto found = FindLocked(id);
    if (found == entries_.end()) return false;
    // Only the record is replaced; the entry keeps its event for later updates.
    found->record = transaction;
    if (IsAnswerDue(transaction.State)) answer_due = found->answer_due;
  }
  if (answer_due) answer_due->Set();
  return true;
}

// Signals no answer_due event, so a thread waiting for a removed record isn't woken by this.
void TransactionQueue::Clear() {
  platform::MutexLock lock(mutex_);
  entries_.clear();
  count_ = 0;
}

void TransactionQueue::ClearExcept(TransactionType kept) {
  platform::MutexLock lock(mutex_);
  entries_.remove_if([kept](const Entry& entry) { return entry.record.Type != kept; });
  count_ = static_cast<uint32_t>(entries_.size());
}

std::list<TransactionQueue::Entry>::iterator TransactionQueue::FindLocked(int32_t id) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [id](const Entry& entry) { return entry.record.QueueId == id; });
}

uint32_t IdList::Next() {
  platform::MutexLock lock(mutex_);
  if (platform::HostShutdownEvent().IsSet()) return 0;
  last_number_ = NextInSequence(last_number_);
  numbers_.push_back(last_number_);
  // Reset under the lock that guards the list; otherwise a Remove in between could set the event
  // and this would clear it with the list empty.
  empty_.Reset();
  return last_number_;
}

bool IdList::Remove(uint32_t number) {
  platform::MutexLock lock(mutex_);
  auto found = std::find(numbers_.begin(), numbers_.end(), number);
  if (found == numbers_.end()) return false;
  numbers_.erase(found);
  if (numbers_.empty()) empty_.Set();
  return true;
}

uint32_t IdList::Count() {
  platform::MutexLock lock(mutex_);
  return static_cast<uint32_t>(numbers_.size());
}

void IdList::Clear() {
  platform::MutexLock lock(mutex_);
  numbers_.clear();
  empty_.Set();
}

// Waits without the mutex, since Remove needs it to take out the last number and set the event.
bool IdList::WaitUntilEmpty(uint32_t timeout_ms) { return empty_.Wait(timeout_ms); }

TransactionQueue& GetTransactionQueue() {
  static TransactionQueue queue;
  return queue;
}

}  // namespace qvx

// ReversalStore: what must outlive a crash so that no reversal is lost, kept in
// "ReversalStore.dat" in the working directory: the reversals still owed to the processor, and
// the reversible transactions whose host message may have gone out and whose outcome is not
// settled yet. An entry holds what the reversal's host message and log lines need, card data
// included: the file is its owner's alone (mode 0600) and no entry ever reaches the log.
// Problems with the file are logged; the server goes on, with the entries it could read.
// Thread-safe: every operation goes through the journal's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/transaction.h"
#include "shared/journal_file.h"

namespace qvx {

inline constexpr const char* kReversalStoreFileName = "ReversalStore.dat";

class ReversalStore {
 public:
  explicit ReversalStore(std::string file_name = kReversalStoreFileName);
  ReversalStore(const ReversalStore&) = delete;
  ReversalStore& operator=(const ReversalStore&) = delete;

  // Reads the store in the working directory, unless it is open already. Every other operation
  // opens it first as well.
  void Open();

  // Records every reversible transaction of `batch` as in flight, with one write flushed to the
  // disk, and gives each its StoreKey and SentTime. False (logged) when it could not be written.
  bool RecordInFlight(TransactionList& batch);
  // The outcomes of these transactions are settled: their entries go, with one write that is
  // flushed by the next Flush. Keys of 0 or of entries already gone are passed over.
  void Settle(const std::vector<uint64_t>& keys);
  // Stores `reversal` in place of the entry `replaced` (0: none), flushed to the disk, and gives
  // it its StoreKey. False (logged) when it could not be written: `replaced` then stays stored and
  // the reversal takes over its key.
  bool StoreReversal(Transaction& reversal, uint64_t replaced);
  // Flushes the settled entries to the disk.
  void Flush();

  // Copies of the stored reversals, ready to be queued, and of the transactions recorded in
  // flight, each with its StoreKey. An entry that cannot be read is logged and left in the file.
  void Entries(TransactionList& reversals, TransactionList& in_flight);

 private:
  const std::string file_name_;
  JournalFile journal_;
};

// The process-wide store.
ReversalStore& GetReversalStore();

}  // namespace qvx

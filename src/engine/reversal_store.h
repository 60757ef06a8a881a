// ReversalStore: what must outlive a crash so that no reversal is lost, kept in
// "ReversalStore.dat" in the working directory: the reversals still owed to the processor, and
// the reversible transactions whose host message may have gone out and whose outcome is not
// settled yet. An entry holds what the reversal's host message and log lines need and nothing
// else: of the card, the card field as the reversal message sends it (account, separator and
// expiry of a track, never the rest of it) and the account number, both sealed under the store
// key "ReversalStore.key" in the key store folder (Crypto.KeyStore), so that a copy of the working
// directory reveals no card number. No entry ever reaches the log. A store whose entries are
// sealed is not used without its key. Problems with the files are logged; what cannot be
// recorded makes RecordInFlight fail, so that it is not sent.
// Thread-safe: one lock serialises every public operation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/transaction.h"
#include "platform/mutex.h"
#include "shared/journal_file.h"
#include "shared/text_sealer.h"

namespace qvx {

inline constexpr const char* kReversalStoreFileName = "ReversalStore.dat";
inline constexpr const char* kReversalStoreKeyFileName = "ReversalStore.key";

class ReversalStore {
 public:
  explicit ReversalStore(std::string file_name = kReversalStoreFileName);
  ReversalStore(const ReversalStore&) = delete;
  ReversalStore& operator=(const ReversalStore&) = delete;

  // Reads the store in the working directory, unless it is open already; false (logged) when it
  // cannot be used. Every other operation opens it first as well.
  bool Open() EXCLUDES(mutex_);

  // Records every reversible transaction of `batch` as in flight, with one write flushed to the
  // disk, and gives each its StoreKey and SentTime. False (logged) when they could not be
  // written: none of them may be sent then, and `failure` names the cause for their terminals,
  // "Reversal store ReversalStore.dat cannot be written: No space left on device".
  bool RecordInFlight(TransactionList& batch, std::string& failure) EXCLUDES(mutex_);
  // The outcomes of these transactions are settled: their entries go, with one write that is
  // flushed by the next Flush. Keys of 0 or of entries already gone are passed over.
  void Settle(const std::vector<uint64_t>& keys) EXCLUDES(mutex_);
  // Stores `reversal` in place of the entry `replaced` (0: none), with one write flushed to the
  // disk, and gives it its StoreKey. False (logged) when it could not be written: `replaced`
  // then stays stored, and the reversal takes over its key.
  bool StoreReversal(Transaction& reversal, uint64_t replaced) EXCLUDES(mutex_);
  // Flushes the settled entries to the disk.
  void Flush() EXCLUDES(mutex_);

  // Once in a run: copies of the entries that earlier runs left, each with its StoreKey: the
  // stored reversals, ready to be queued, and the transactions recorded in flight. A stored
  // reversal and an in-flight entry of one transaction (or two reversals of it, from a file of
  // an older form) count once: the others are settled, so that no transaction is reversed twice.
  // An entry that cannot be read is logged and left in the file. False when the store cannot be
  // opened: nothing is handed out, and a later call tries again.
  bool TakeOver(TransactionList& reversals, TransactionList& in_flight) EXCLUDES(mutex_);

 private:
  bool OpenLocked() REQUIRES(mutex_);
  // Loads the store key for the journal just opened; false when the store may not be used.
  bool LoadKey() REQUIRES(mutex_);
  // Seals the entries of an older form and rewrites the file without them.
  void SealOlderEntries() REQUIRES(mutex_);
  bool Encode(const Transaction& record, bool in_flight, std::string& text) const REQUIRES(mutex_);
  // Logs `text` unless it is the problem logged last.
  void LogProblem(const std::string& text) REQUIRES(mutex_);
  void SettleLocked(const std::vector<uint64_t>& keys, bool flush) REQUIRES(mutex_);

  platform::Mutex mutex_;
  const std::string file_name_;
  JournalFile journal_ GUARDED_BY(mutex_);
  TextSealer sealer_ GUARDED_BY(mutex_);
  // The journal and the key are ready.
  bool open_ GUARDED_BY(mutex_) = false;
  std::string opened_path_ GUARDED_BY(mutex_);
  // Why the store cannot be used, for the terminals.
  std::string failure_ GUARDED_BY(mutex_);
  std::string logged_problem_ GUARDED_BY(mutex_);
  // TakeOver has handed out the entries of earlier runs.
  bool taken_over_ GUARDED_BY(mutex_) = false;
};

// The process-wide store.
ReversalStore& GetReversalStore();

}  // namespace qvx

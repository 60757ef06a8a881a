// ReversalStore: what must outlive a crash so that no reversal is lost, kept in
// "ReversalStore.dat" in the working directory: the reversals still owed to the processor, and
// the reversible transactions whose host message may have gone out and whose outcome is not
// settled yet. An entry holds what the reversal's host message and log lines need and nothing
// else: of the card, the card field as the reversal message sends it (account, separator and
// expiry of a track, never the rest of it) and the account number, both sealed under the store
// key "ReversalStore.key" in the key store folder (Crypto.KeyStore), so that a copy of the working
// directory reveals no card number. No entry ever reaches the log. A store whose entries are
// sealed is not used without its key. Problems with the files are logged; what cannot be
// recorded makes RecordInFlight fail, so that it is not sent. Card data in the clear is read only
// from a file of an earlier version, which is sealed as it is read into the current form.
// Thread-safe: one lock guards the store's state; a write waits for the disk outside it.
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

  // Reads the store in the working directory, unless it is open already; false (logged, and in
  // GetLastErrorText) when it cannot be used. Every other operation opens it first as well.
  bool Open() EXCLUDES(mutex_);

  // Records every reversible transaction of `batch` as in flight, with one write on the disk
  // before the return, and gives each its StoreKey and SentTime. False (logged) when they could
  // not be written: none of them may be sent then, and `failure` names the cause for their
  // terminals, "Reversal store ReversalStore.dat cannot be written: No space left on device".
  bool RecordInFlight(TransactionList& batch, std::string& failure) EXCLUDES(mutex_);
  // The outcomes of these transactions are settled: their entries go, with one write that is on
  // the disk before the return. Keys of 0 or of entries already gone are passed over.
  void Settle(const std::vector<uint64_t>& keys) EXCLUDES(mutex_);
  // Stores `reversal` in place of the entry `replaced` (0: none), with one write on the disk
  // before the return, and gives it its StoreKey. False (logged) when it could not be written:
  // `replaced` then stays stored, and the reversal takes over its key.
  bool StoreReversal(Transaction& reversal, uint64_t replaced) EXCLUDES(mutex_);

  // Once in a run: copies of the entries that earlier runs left, each with its StoreKey: the
  // stored reversals, ready to be queued, and the transactions recorded in flight. A stored
  // reversal and an in-flight entry of one transaction (or two reversals of it, from a file of
  // an older form) count once: the others are settled, so that no transaction is reversed twice.
  // An entry that cannot be read is logged and left in the file. False when the store cannot be
  // opened: nothing is handed out, and a later call tries again.
  bool TakeOver(TransactionList& reversals, TransactionList& in_flight) EXCLUDES(mutex_);

  // Why the store could not be opened the last time, with the files' paths and what to do.
  std::string GetLastErrorText() const EXCLUDES(mutex_);

 private:
  bool OpenLocked() REQUIRES(mutex_);
  // Loads the store key for a journal with these entries; false when the store may not be used.
  bool LoadKey(const JournalFile::Entries& entries) REQUIRES(mutex_);
  // Seals the entries of a file of an earlier version whose card data is in the clear, under the
  // key loaded for them.
  bool SealEarlierEntries(JournalFile::Entries& entries, std::string& problem) REQUIRES(mutex_);
  bool Encode(const Transaction& record, bool in_flight, std::string& text) const REQUIRES(mutex_);
  // Logs `text` unless it is the problem logged last.
  void LogProblem(const std::string& text) REQUIRES(mutex_);
  // Logs what the journal found or did to its file.
  void LogJournalNotes();

  mutable platform::Mutex mutex_;
  const std::string file_name_;
  // Thread-safe itself: its writes wait for the disk outside the store's lock, so that the
  // transactions that settle at the same moment share one flush.
  JournalFile journal_;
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

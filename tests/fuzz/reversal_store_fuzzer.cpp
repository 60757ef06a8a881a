// The reversal store's file "ReversalStore.dat", in its current form or an earlier version's,
// whatever a crash, damage or a terminal's texts left of it: the store opens it, hands out no
// entry twice, leaves a file that reads back alike, and records the next transaction after it.
// Everything happens in the scratch folder, the store key included.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/reversal_store.h"
#include "fuzz/fuzz_support.h"
#include "shared/journal_file.h"
#include "shared/settings.h"

namespace {

// The key that sealed the seed corpus (test material).
const std::string kSeedKey(32, 'K');

std::vector<std::pair<uint64_t, std::string>> Listing(const qvx::TransactionList& reversals,
                                                      const qvx::TransactionList& in_flight) {
  std::vector<std::pair<uint64_t, std::string>> listing;
  for (const qvx::TransactionList* records : {&reversals, &in_flight}) {
    for (const qvx::Transaction& record : *records)
      listing.emplace_back(record.StoreKey, record.Stan);
  }
  return listing;
}

// Removes what earlier inputs left beside the store: damaged copies and temporary files.
void ClearBesideTheStore() {
  for (const auto& file : std::filesystem::directory_iterator(qvx::fuzz::ScratchDir())) {
    if (file.path().filename().string().rfind(std::string(qvx::kReversalStoreFileName) + ".", 0) ==
        0) {
      std::filesystem::remove(file.path());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace qvx;
  fuzz::StartLog();
  Settings settings = CurrentSettings();
  settings.key_store = fuzz::ScratchDir() + "/keys";
  InstallSettings(settings);
  mkdir(settings.key_store.c_str(), 0700);
  fuzz::WriteScratchFile(std::string("keys/") + kReversalStoreKeyFileName, kSeedKey);
  // Each input opens a journal: a small reserve keeps the disk's work small.
  JournalFile::SetReserveForTesting(4096);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvx;
  ClearBesideTheStore();
  fuzz::WriteScratchFile(kReversalStoreFileName, fuzz::Text(data, size));
  TransactionList reversals;
  TransactionList in_flight;
  {
    ReversalStore store;
    fuzz::Check(store.TakeOver(reversals, in_flight), "the store opens");
  }
  const auto listing = Listing(reversals, in_flight);
  std::set<uint64_t> keys;
  for (const auto& [key, stan] : listing) keys.insert(key);
  fuzz::Check(keys.size() == listing.size(), "no entry is handed out twice");
  {
    ReversalStore again;
    fuzz::Check(again.TakeOver(reversals, in_flight), "the store opens again");
    fuzz::Check(Listing(reversals, in_flight) == listing, "the store reads back alike");
    Transaction sale;
    sale.Type = TransactionType::kSale;
    sale.Stan = "000001";
    TransactionList batch{sale};
    std::string failure;
    fuzz::Check(again.RecordInFlight(batch, failure), "the next transaction is recorded");
    fuzz::Check(keys.empty() || batch[0].StoreKey > *keys.rbegin(),
                "a new key is never used before");
  }
  fuzz::TakeLog();
  return 0;
}

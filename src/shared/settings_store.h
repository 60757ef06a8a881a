// SettingsStore: the one process-wide holder of the live merchant parameter set and keeper of its
// stored text form in the parameter storage file, and CheckConfiguration, the gate before any
// interface starts. Thread-safe: one lock guards the live set and the last error; readers get
// copies.
//
// The storage file holds ten lines, line n being piece n of the stored text (characters 50 (n-1)
// to 50 n - 1), each ended by LF. A missing file reads as ten empty pieces. Every save rewrites the
// file whole through a temporary file and a rename, owner-only (it holds the client/server
// password); pieces after the last one a save writes keep their earlier contents. A stored text
// with a line end cannot be kept and is refused.
#pragma once

#include <string>

#include "platform/mutex.h"
#include "shared/merchant_parameters.h"

namespace qvx {

// Last error code of a save whose stored text is longer than kParamStorageLimit characters.
inline constexpr int kParamOverflowError = 10002;
// LoadParameters refused the storage: others could change it.
inline constexpr int kParamStorageNotTrusted = 10003;
inline constexpr size_t kParamStorageLimit = 500;

class SettingsStore {
 public:
  // The live set starts empty (no parameters, version "3") until LoadParameters.
  explicit SettingsStore(std::string storage_path);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // A copy of the live set.
  MerchantParameters GetParameters() const EXCLUDES(mutex_);
  // Saves `params` and, when that succeeded, makes a copy of it the live set.
  bool StoreParameters(const MerchantParameters& params) EXCLUDES(mutex_);
  // Reads the stored text into the live set; when it does not parse, the defaults are saved and
  // made live. False when others could change the storage (FileTrustProblem): the live set is
  // then unchanged. False too when it cannot be read: the default set is then live, the file
  // stays as it is. The last error says why.
  bool LoadParameters() EXCLUDES(mutex_);
  // Writes the stored text form of `params`. On failure the last error says why.
  bool SaveParameters(const MerchantParameters& params) EXCLUDES(mutex_);
  // Blanks the storage, saves the default set and makes it live; the result is the save's.
  bool ResetParameters() EXCLUDES(mutex_);

  int GetLastErrorCode() const EXCLUDES(mutex_);
  std::string GetLastErrorText() const EXCLUDES(mutex_);
  // "The parameter storage <path> ..." and why the live set is no merchant's: the storage was
  // missing, empty, unreadable (with the system's reason and the fix) or damaged (the field at
  // fault), or it holds the default set; then how the installation gets a merchant's set. Meant
  // for a refused CheckConfiguration.
  std::string DescribeStorage() const EXCLUDES(mutex_);
  // "" when the storage can be read now or is missing; else "The parameter storage <path> cannot
  // be read: ..." with the system's reason and the fix. A download is not begun on such a
  // storage, since its set could not be saved.
  std::string ReadProblem() const;

 private:
  bool SaveLocked(const MerchantParameters& params) REQUIRES(mutex_);
  bool ResetLocked() REQUIRES(mutex_);
  void SetLastError(int code, std::string text) REQUIRES(mutex_);
  // `action` is "read" or "write".
  void SetStorageError(const char* action, int error) REQUIRES(mutex_);

  const std::string storage_path_;
  mutable platform::Mutex mutex_;
  MerchantParameters live_ GUARDED_BY(mutex_);
  int last_error_code_ GUARDED_BY(mutex_) = 0;
  std::string last_error_text_ GUARDED_BY(mutex_);
  // Completes DescribeStorage.
  std::string load_problem_ GUARDED_BY(mutex_) = "holds the default set";
  // LoadParameters found a storage that cannot be read.
  bool storage_unreadable_ GUARDED_BY(mutex_) = false;
};

// The process-wide store over the parameter file of the installation settings.
SettingsStore& GetSettingsStore();
// A copy of the values of the process-wide live set, for readers that take them at the moment of
// use.
ParamMap LiveParameters();

// True when the interfaces may start. Otherwise it has shown, through ShowMessageBox, and logged
// why not: the live set is still the default set or holds nothing (with DescribeStorage), or it
// carries another version.
bool CheckConfiguration();
// The same check on the live set of `store`.
bool CheckConfiguration(const SettingsStore& store);

}  // namespace qvx

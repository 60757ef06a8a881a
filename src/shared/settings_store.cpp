/*
 * Cuts the text of a merchant parameter set into fixed-size pieces, keeps them as the lines of one
 * file and joins them again on load. A new set goes to the file first and becomes live only once
 * it is written. A load that finds no text it can parse falls back to the default set, and the
 * reason is kept as a sentence fragment for the message that CheckConfiguration shows. The public
 * methods take the lock and then use the Locked ones, which expect it to be held.
 */
#include "shared/settings_store.h"

#include <sys/types.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "platform/system_error.h"
#include "platform/whole_file.h"
#include "shared/atomic_file.h"
#include "shared/constants.h"
#include "shared/file_trust.h"
#include "shared/message_box.h"
#include "shared/settings.h"
#include "shared/text_helpers.h"
#include "shared/unreadable_file.h"

namespace qvx {
namespace {

// Ten pieces of 50 characters make exactly the 500 of kParamStorageLimit. SaveLocked checks a text
// against that limit only, so a smaller product here would drop the end of a text that passed.
constexpr int kPieceCount = 10;
constexpr int kPieceLength = 50;
// The file holds the merchant's client/server password: owner only.
constexpr mode_t kStorageMode = 0600;

using Pieces = std::array<std::string, kPieceCount>;

// Reads the pieces of the file at `path`; a missing file gives empty pieces and ENOENT. Lines
// after the tenth are not pieces. Gives 0 or the errno of the failure.
int ReadPieces(const std::string& path, Pieces& pieces) {
  // Cleared first, so that a failed read cannot leave the caller with older pieces.
  pieces = {};
  std::string content;
  if (int error = platform::ReadWholeFile(path, content)) return error;
  size_t line_start = 0;
  for (std::string& piece : pieces) {
    if (line_start >= content.size()) break;
    size_t line_end = content.find('\n', line_start);
    if (line_end == std::string::npos) line_end = content.size();
    piece = content.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
  }
  return 0;
}

// Replaces the file at `path` with `pieces`, one line each; creates the folder when missing.
// Gives 0 or the errno of the failure.
int WritePieces(const std::string& path, const Pieces& pieces) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    if (const int error = MakeOwnerFolders(folder.string()); error != 0) return error;
  }
  std::string content;
  // Empty pieces get their line too, which keeps piece n on line n: ten empty pieces become ten
  // line ends.
  for (const std::string& piece : pieces) content += piece + "\n";
  AtomicFileWriter writer(path, kStorageMode);
  if (!writer.Create() || !writer.Commit(content)) return writer.error();
  return 0;
}

// The first field of a stored text that its parse did not take into `parsed`, because the text
// lacks it or its parameter refused the value; empty when every field was taken. Values are not
// quoted: one of them is the client/server password.
std::string FirstFieldNotTaken(const std::string& text, const MerchantParameters& parsed) {
  // Splits the text again and compares it with what the parse kept, since a refused value shows
  // only as a difference between the two.
  NumberTextMap fields;
  SplitToMap(';', text, fields);
  const ParamMap params = parsed.GetParams();
  for (int number = FirstParamNumber; number <= LastParamNumber; ++number) {
    // Field numbers run two ahead of parameter numbers: parameter 5 is compared with field 7.
    const int field = number + 2;
    const ParamEntry* entry = params.Find(number);
    const std::string named = "field " + std::to_string(field) + " (" + entry->GetName() + ")";
    if (fields.count(field) == 0) return named + " is missing";
    if (fields.at(field) != entry->GetValue()) return named + " fails its check";
  }
  return "";
}

}  // namespace

SettingsStore::SettingsStore(std::string storage_path) : storage_path_(std::move(storage_path)) {}

MerchantParameters SettingsStore::GetParameters() const {
  platform::MutexLock lock(mutex_);
  return live_;
}

bool SettingsStore::StoreParameters(const MerchantParameters& params) {
  platform::MutexLock lock(mutex_);
  // When the save fails, the live set stays as it was and the last error tells why.
  if (!SaveLocked(params)) return false;
  live_ = params;
  // Drops the reason of an earlier load, which no longer describes the file just written.
  load_problem_ = "holds the default set";
  storage_unreadable_ = false;
  return true;
}

bool SettingsStore::LoadParameters() {
  platform::MutexLock lock(mutex_);
  if (std::string problem = FileTrustProblem(storage_path_); !problem.empty()) {
    SetLastError(kParamStorageNotTrusted, "Parameter storage " + storage_path_ + problem);
    // The problem text begins with a blank so that it can follow a path; DescribeStorage adds its
    // own, so the blank is cut here.
    load_problem_ = problem.substr(1);
    return false;
  }
  Pieces pieces;
  const int error = ReadPieces(storage_path_, pieces);
  if (error != 0 && error != ENOENT) {
    // The file may hold a merchant's set: the default set is live in memory only, and the file
    // is left as it is.
    SetStorageError("read", error);
    load_problem_ = UnreadableFileProblem(storage_path_, error, FileReaders::kOwnerOnly).substr(1);
    storage_unreadable_ = true;
    live_.DefineDefaults();
    return false;
  }
  std::string text;
  // Joined without a separator, because a cut after every 50 characters can fall inside a field.
  for (const std::string& piece : pieces) text += piece;
  if (live_.FromString(text)) {
    const std::string not_taken = FirstFieldNotTaken(text, live_);
    load_problem_ = "holds the default set" + (not_taken.empty() ? "" : ": " + not_taken);
    return true;
  }
  // A missing file gives an empty text as well, so ENOENT has to be tested first.
  load_problem_ = error == ENOENT ? "is missing"
                  : text.empty()  ? "is empty"
                                  : "is damaged: its version field is not " + kParamSetVersion;
  if (ResetLocked()) load_problem_ += "; the default set was saved in its place";
  return true;
}

bool SettingsStore::SaveParameters(const MerchantParameters& params) {
  platform::MutexLock lock(mutex_);
  return SaveLocked(params);
}

bool SettingsStore::ResetParameters() {
  platform::MutexLock lock(mutex_);
  return ResetLocked();
}

int SettingsStore::GetLastErrorCode() const {
  platform::MutexLock lock(mutex_);
  return last_error_code_;
}

std::string SettingsStore::GetLastErrorText() const {
  platform::MutexLock lock(mutex_);
  return last_error_text_;
}

std::string SettingsStore::DescribeStorage() const {
  platform::MutexLock lock(mutex_);
  const std::string described =
      "The parameter storage " + storage_path_ + " " + load_problem_ + ".";
  if (storage_unreadable_) {
    return described +
           " Loading new parameters cannot replace a file that cannot be read: mend the file, "
           "then start the server again.";
  }
  return described +
         " A merchant's set comes from the deployment service through Setup | Merchant "
         "Parameters, Load New Parameters, which needs a screen; a server without one is given a "
         "copy of the storage file of an installation that has loaded its set (README, Running as "
         "a service).";
}

std::string SettingsStore::ReadProblem() const {
  // Needs no lock: it touches only the path, which is fixed at construction. The answer holds for
  // this moment, and a later save reads the file again.
  Pieces pieces;
  const int error = ReadPieces(storage_path_, pieces);
  if (error == 0 || error == ENOENT) return "";
  return "The parameter storage " + storage_path_ +
         UnreadableFileProblem(storage_path_, error, FileReaders::kOwnerOnly) + ".";
}

bool SettingsStore::SaveLocked(const MerchantParameters& params) {
  const std::string text = params.ToString();
  if (text.size() > kParamStorageLimit) {
    SetLastError(kParamOverflowError, "Param Settings would overflow");
    return false;
  }
  // ReadPieces would take a line end inside a piece for the end of that piece, and the pieces
  // after it would shift.
  if (text.find('\n') != std::string::npos) {
    SetLastError(EINVAL, "The parameter storage cannot hold a line end");
    return false;
  }
  Pieces pieces;
  // The earlier pieces are read because the loop below replaces only as many as the text fills. A
  // text of 120 characters sets pieces 0 and 1 in full and piece 2 to its last 20 characters;
  // pieces 3 to 9 go back as they were read.
  if (int error = ReadPieces(storage_path_, pieces); error != 0 && error != ENOENT) {
    SetStorageError("read", error);
    return false;
  }
  bool written = false;
  for (int n = 0; n < kPieceCount; ++n) {
    std::string piece = SafeMid(text, kPieceLength * n, kPieceLength);
    // SafeMid gives an empty text from the end on, so a text of 100 characters stops the loop at n
    // = 2.
    if (piece.empty()) break;
    pieces[n] = std::move(piece);
    written = true;
  }
  // An empty text leaves the file untouched and counts as saved.
  if (!written) return true;
  if (int error = WritePieces(storage_path_, pieces); error != 0) {
    SetStorageError("write", error);
    return false;
  }
  return true;
}

bool SettingsStore::ResetLocked() {
  // Blanking first removes the later pieces that SaveLocked would otherwise carry over from the
  // old set. A failure here is noted but does not end the reset.
  if (int error = WritePieces(storage_path_, Pieces{}); error != 0) {
    SetStorageError("write", error);
  }
  MerchantParameters defaults;
  defaults.DefineDefaults();
  if (!SaveLocked(defaults)) return false;
  live_ = defaults;
  return true;
}

// Only failures come here and no success clears the values, so they belong to the latest failure,
// not necessarily to the latest call.
void SettingsStore::SetLastError(int code, std::string text) {
  last_error_code_ = code;
  last_error_text_ = std::move(text);
}

void SettingsStore::SetStorageError(const char* action, int error) {
  SetLastError(error, std::string("Cannot ") + action + " the parameter storage " + storage_path_ +
                          ": " + platform::SystemErrorText(error));
}

SettingsStore& GetSettingsStore() {
  // The path is taken on the first call and kept for the life of the process, so InstallSettings
  // has to run before it; later settings do not move the store.
  static SettingsStore store(CurrentSettings().parameter_file);
  return store;
}

ParamMap LiveParameters() { return GetSettingsStore().GetParameters().GetParams(); }

bool CheckConfiguration() { return CheckConfiguration(GetSettingsStore()); }

bool CheckConfiguration(const SettingsStore& store) {
  MerchantParameters defaults;
  defaults.DefineDefaults();
  // Works on a copy, so the store's lock is not held while a message box is shown.
  const MerchantParameters live = store.GetParameters();
  // A live set without parameters is what a store that never loaded holds.
  if (live.GetParams().Count() == 0 || (ParamMapsEqual(defaults.GetParams(), live.GetParams()) &&
                                        defaults.GetVersion() == live.GetVersion())) {
    ShowMessageBoxAndLog("Configuration not Set! - Use Setup | Merchant Parameters\r\n" +
                         store.DescribeStorage());
    return false;
  }
  // Default values under another version pass the test above and are refused here.
  if (live.GetVersion() != defaults.GetVersion()) {
    ShowMessageBoxAndLog("Problem reading Configuration File - Use Setup | Merchant Parameters");
    return false;
  }
  return true;
}

}  // namespace qvx

/*
 * Checks how SettingsStore keeps a merchant's parameter set in a file of ten lines, each holding a
 * piece of up to 50 characters, and what it does when that file is missing, foreign, unreadable or
 * open to others. A test prepares the file or lets the store make it, loads or saves, then
 * compares the file, the live set and the error. SaveParameters only writes the file, while
 * StoreParameters also makes the set live once the write has succeeded. A second SettingsStore on
 * the same path stands for another run of the program. CheckConfiguration reports through the
 * function given to SetMessageBoxFunction, which the tests reset to null because their lambdas
 * refer to local variables.
 */
#include "shared/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <vector>

#include "shared/message_box.h"
#include "shared/unreadable_file.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/unwritable_folder.h"

namespace qvx {
namespace {

using qvx::testing::ReadFile;
using qvx::testing::ScopedUnwritableFolder;
using qvx::testing::TempDir;
using qvx::testing::WriteFile;

MerchantParameters Defaults() {
  MerchantParameters params;
  params.DefineDefaults();
  return params;
}

// The default set with `value` as MERCHANT ID.
MerchantParameters WithMerchantId(const std::string& value) {
  MerchantParameters params = Defaults();
  ParamMap map = params.GetParams();
  // The type is taken over from the default entry, so the new value is held to the same check as a
  // real MERCHANT ID.
  map.Set(kParamMerchantId,
          ParamEntry(map.Find(kParamMerchantId)->GetType(), "MERCHANT ID", value));
  params.SetParams(map);
  return params;
}

// A set whose stored text is exactly `length` characters ("3;" plus one long value and ';').
MerchantParameters OfStoredLength(size_t length) {
  ParamMap map;
  // The three characters taken off are '3', ';' and the closing ';': a length of 500 gives a value
  // of 497. The length must be at least 3, since the unsigned subtraction would wrap around below
  // that.
  map.Set(kParamLaneIds,
          ParamEntry(ParamType("AN2", 1, 1000), "LANE IDS", std::string(length - 3, 'x')));
  MerchantParameters params;
  params.SetParams(map);
  return params;
}

// The file's lines (without their LF).
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  const std::string content = ReadFile(path);
  size_t start = 0;
  // Empty lines are kept, so a line's index is the number of its piece: "a\n\nb\n" gives "a", ""
  // and "b". Text after the last LF is not returned but fails the expectation below, because start
  // then stops short of the end.
  for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(content.substr(start, end - start));
  }
  EXPECT_EQ(start, content.size()) << "last line without LF";
  return lines;
}

constexpr const char* kNotSet = "Configuration not Set! - Use Setup | Merchant Parameters\r\n";
// What follows the storage's problem: how the installation gets a merchant's set, unless the file
// itself is at fault.
constexpr const char* kFromTheService =
    "A merchant's set comes from the deployment service through Setup | Merchant Parameters, "
    "Load New Parameters";
// Only the start of the advice, which goes on in the message; the texts are compared as prefixes.
constexpr const char* kMendTheFile = "Loading new parameters cannot replace a file";

class SettingsStoreTest : public ::testing::Test {
 protected:
  // Must be declared before path_, whose initializer calls dir_.File(). The config folder does not
  // exist yet when a test starts.
  TempDir dir_;
  const std::string path_ = dir_.File("config/MerchantParameters.dat");
};

TEST_F(SettingsStoreTest, FreshInstallationSavesTheDefaultsAndFailsTheCheck) {
  SettingsStore store(path_);
  ASSERT_TRUE(store.LoadParameters());
  EXPECT_TRUE(ParamMapsEqual(store.GetParameters().GetParams(), Defaults().GetParams()));
  const std::vector<std::string> lines = Lines(path_);
  // The default set fits into the first piece, and the nine unused pieces are still written as
  // empty lines.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], Defaults().ToString());
  for (size_t n = 1; n < 10; ++n) EXPECT_EQ(lines[n], "") << n;
  struct stat status;
  ASSERT_EQ(stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.File("config")), {}), 1);

  std::vector<std::string> shown;
  SetMessageBoxFunction([&](const std::string& text) { shown.push_back(text); });
  EXPECT_FALSE(CheckConfiguration(store));
  EXPECT_TRUE(store.StoreParameters(WithMerchantId("M1")));
  EXPECT_TRUE(CheckConfiguration(store));
  SetMessageBoxFunction(nullptr);
  // Two checks ran but only the refused one may show a text; the check after the merchant's set
  // was stored stays silent.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind(kNotSet, 0), 0u) << shown[0];
}

TEST_F(SettingsStoreTest, StoredSetLoadsAsSavedInAnotherRun) {
  const MerchantParameters saved = WithMerchantId("MERCH001");
  // The store is a temporary that is gone after this statement, so the set loaded below has to
  // come from the file.
  ASSERT_TRUE(SettingsStore(path_).StoreParameters(saved));
  const std::string content = ReadFile(path_);

  struct stat before, after;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);

  SettingsStore next_run(path_);
  ASSERT_TRUE(next_run.LoadParameters());
  EXPECT_TRUE(ParamMapsEqual(next_run.GetParameters().GetParams(), saved.GetParams()));
  // Every save replaces the file, so the same file means the load wrote nothing.
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(path_), content);
}

TEST_F(SettingsStoreTest, FiveHundredCharactersFitAndOneMoreOverflows) {
  SettingsStore store(path_);
  // Ten pieces of 50 characters make 500, the largest text that fits; the set of 501 below is the
  // smallest that does not.
  const MerchantParameters full = OfStoredLength(500);
  ASSERT_TRUE(store.SaveParameters(full));
  const std::vector<std::string> lines = Lines(path_);
  ASSERT_EQ(lines.size(), 10u);
  std::string joined;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.size(), 50u);
    joined += line;
  }
  EXPECT_EQ(joined, full.ToString());

  const std::string before = ReadFile(path_);
  EXPECT_FALSE(store.StoreParameters(OfStoredLength(501)));
  EXPECT_EQ(store.GetLastErrorCode(), 10002);
  EXPECT_EQ(store.GetLastErrorText(), "Param Settings would overflow");
  EXPECT_EQ(ReadFile(path_), before);
  // Still empty: SaveParameters wrote the full set without making it live, and the refused
  // StoreParameters left the live set alone.
  EXPECT_EQ(store.GetParameters().GetParams().Count(), 0u);
}

TEST_F(SettingsStoreTest, ShorterSaveKeepsLaterPiecesAndStillLoads) {
  SettingsStore store(path_);
  // 400 characters fill the first eight lines, which leaves old text behind the shorter set saved
  // next.
  ASSERT_TRUE(store.SaveParameters(OfStoredLength(400)));
  const std::vector<std::string> old_lines = Lines(path_);

  MerchantParameters short_set = WithMerchantId("MERCH001");
  ParamMap map = short_set.GetParams();
  map.Find(kParamPartnerName)->SetValue(std::string(40, 'P'));
  map.Find(kParamLaneIds)->SetValue("1$2$3$4$5$6$7");
  short_set.SetParams(map);
  const std::string text = short_set.ToString();
  ASSERT_GT(text.size(), 100u);
  ASSERT_LE(text.size(), 150u);
  ASSERT_TRUE(store.SaveParameters(short_set));

  const std::vector<std::string> lines = Lines(path_);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0] + lines[1] + lines[2], text);
  for (size_t n = 3; n < 10; ++n) EXPECT_EQ(lines[n], old_lines[n]) << n;

  SettingsStore next_run(path_);
  ASSERT_TRUE(next_run.LoadParameters());
  EXPECT_TRUE(ParamMapsEqual(next_run.GetParameters().GetParams(), short_set.GetParams()));
}

TEST_F(SettingsStoreTest, ForeignVersionLoadsAndWritesBackTheDefaults) {
  std::filesystem::create_directories(dir_.File("config"));
  // The leading 2 is the version field, where the store expects 3. MERCH001 is therefore dropped
  // rather than taken over.
  WriteFile(path_, "2;18;MERCH001;T1;\n\n\n\n\n\n\n\n\n\n");
  SettingsStore store(path_);
  ASSERT_TRUE(store.LoadParameters());
  EXPECT_TRUE(ParamMapsEqual(store.GetParameters().GetParams(), Defaults().GetParams()));
  // The load itself has replaced the file; no save was called.
  EXPECT_EQ(Lines(path_)[0], Defaults().ToString());
  std::vector<std::string> shown;
  SetMessageBoxFunction([&](const std::string& text) { shown.push_back(text); });
  EXPECT_FALSE(CheckConfiguration(store));
  SetMessageBoxFunction(nullptr);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind(kNotSet, 0), 0u) << shown[0];
}

TEST_F(SettingsStoreTest, FailedSaveKeepsTheLiveSet) {
  SettingsStore store(path_);
  ASSERT_TRUE(store.LoadParameters());
  ASSERT_TRUE(store.StoreParameters(WithMerchantId("FIRST")));
  const std::string before = ReadFile(path_);
  // A folder where the temporary file cannot be made makes the write fail.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  {
    ScopedUnwritableFolder unwritable(dir_.File("config"));
    ASSERT_TRUE(unwritable.held()) << "root without CAP_SETUID";
    EXPECT_FALSE(store.StoreParameters(WithMerchantId("SECOND")));
  }
  EXPECT_EQ(store.GetLastErrorCode(), EACCES);
  EXPECT_NE(store.GetLastErrorText().find(path_), std::string::npos) << store.GetLastErrorText();
  // The live set changes only after a successful write, so memory and file still agree on FIRST.
  EXPECT_EQ(store.GetParameters().GetParams().GetValue(kParamMerchantId), "FIRST");
  EXPECT_EQ(ReadFile(path_), before);
}

TEST_F(SettingsStoreTest, UnreadableStorageFailsTheLoadKeepsTheDefaultSetLiveAndIsNotReplaced) {
  // A folder in the file's place makes reading fail with EISDIR, even for root, whom file modes
  // would not stop.
  std::filesystem::create_directories(path_);
  SettingsStore store(path_);
  EXPECT_FALSE(store.LoadParameters());
  EXPECT_EQ(store.GetLastErrorCode(), EISDIR);
  EXPECT_TRUE(ParamMapsEqual(store.GetParameters().GetParams(), Defaults().GetParams()));
  EXPECT_EQ(store.ReadProblem(),
            "The parameter storage " + path_ + " cannot be read: Is a directory.");
  // A save is refused as well, so storage that could not be read is not overwritten with the
  // defaults that are live in its stead.
  EXPECT_FALSE(store.SaveParameters(Defaults()));
  EXPECT_TRUE(std::filesystem::is_directory(path_));
  std::filesystem::remove(path_);
  // ReadProblem looks at the storage again at each call instead of repeating the load's error, and
  // a missing file is no problem to it.
  EXPECT_EQ(store.ReadProblem(), "");
}

TEST_F(SettingsStoreTest, StorageThatTheServersUserCannotReadNamesTheFix) {
  // root's file, mode 0600, in folders that the other user may enter.
  std::filesystem::create_directories(dir_.File("config"));
  // Mode 0711 lets the other user pass through the folders, so the refusal comes from the file's
  // own mode and the message must name that file.
  for (const std::string& folder : {dir_.path(), dir_.File("config")}) chmod(folder.c_str(), 0711);
  WriteFile(path_, WithMerchantId("M1").ToString() + "\n\n\n\n\n\n\n\n\n\n");
  chmod(path_.c_str(), 0600);
  const auto shown = testing::RunAsOtherUser([&] {
    SettingsStore store(path_);
    const bool loaded = store.LoadParameters();
    // Both texts come back in one string, split by '|'. An unexpected successful load would put
    // "(loaded)" in front and so fail the comparison.
    return std::string(loaded ? "(loaded)" : "") + store.DescribeStorage() + "|" +
           store.ReadProblem();
  });
  if (!shown) GTEST_SKIP() << "only root can read a file as another user";
  const std::string user = UserName(testing::kOtherUser);
  const std::string problem = "The parameter storage " + path_ +
                              " cannot be read: Permission denied; it belongs to root with mode "
                              "0600, and the server runs as " +
                              user + ": give it to that user (chown " + user + " " + path_ + ").";
  EXPECT_EQ(*shown, problem +
                        " Loading new parameters cannot replace a file that cannot be read: mend "
                        "the file, then start the server again.|" +
                        problem);
}

TEST_F(SettingsStoreTest, StorageThatOthersCouldChangeIsNeitherReadNorRewritten) {
  // A text of another version would be replaced by the defaults if it were read.
  std::filesystem::create_directories(dir_.File("config"));
  WriteFile(path_, "2;18;M1;\n\n\n\n\n\n\n\n\n\n");
  // First the file, then its folder is open to others, one at a time: write access to the folder
  // is enough to replace the file in it.
  for (const std::string& path : {path_, dir_.File("config")}) {
    chmod(path.c_str(), 0777);
    SettingsStore store(path_);
    EXPECT_FALSE(store.LoadParameters()) << path;
    // The mode is put back before the next round, so that the chmod advice can only be about the
    // path under test.
    chmod(path.c_str(), path == path_ ? 0600 : 0700);
    EXPECT_EQ(store.GetLastErrorText().rfind("Parameter storage " + path_ + " ", 0), 0u)
        << store.GetLastErrorText();
    EXPECT_NE(store.GetLastErrorText().find("(chmod go-w " + path + ")"), std::string::npos)
        << store.GetLastErrorText();
    // Unlike after a failed read, not even the default set is live here.
    EXPECT_EQ(store.GetParameters().GetParams().Count(), 0u);
    EXPECT_EQ(ReadFile(path_), "2;18;M1;\n\n\n\n\n\n\n\n\n\n");
  }
}

TEST_F(SettingsStoreTest, TheFolderItMakesPassesItsOwnCheckUnderAGroupWritableUmask) {
  // With this umask a folder created with mode 0777 would get 0775, which the store's own check
  // refuses as writable by the group. The umask belongs to the whole process, so it is put back
  // before the first assertion that could leave the test.
  const mode_t umask_before = umask(0002);
  SettingsStore store(path_);
  const bool stored = store.StoreParameters(WithMerchantId("FIRST"));
  umask(umask_before);
  ASSERT_TRUE(stored) << store.GetLastErrorText();
  struct stat folder {};
  ASSERT_EQ(stat(dir_.File("config").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  SettingsStore next_run(path_);
  EXPECT_TRUE(next_run.LoadParameters()) << next_run.GetLastErrorText();
}

TEST_F(SettingsStoreTest, RefusedConfigurationNamesTheStorageAndWhyItHoldsNoMerchantsSet) {
  const std::string kNoFile = "(no file)";
  const std::string kFolder = "(a folder)";
  std::string valid_but_merchant_id = Defaults().ToString();
  // The first ";0;" is the default MERCHANT ID, the third field after the version and the 18. Both
  // semicolons are part of the match and are put back, so the other fields keep their places.
  valid_but_merchant_id.replace(valid_but_merchant_id.find(";0;"), 3, ";M-1;");
  const struct {
    const char* name;
    // Content of the storage file; kNoFile, or kFolder for a folder in its place.
    std::string content;
    std::string reason;
    // Applies to the cases that give no advice of their own; only the unreadable one does, as a
    // new set could not be saved there.
    std::string advice = kFromTheService;
  } cases[] = {
      {"missing", kNoFile, "is missing; the default set was saved in its place."},
      {"unreadable", kFolder, "cannot be read: Is a directory.", kMendTheFile},
      {"empty", "\n\n\n", "is empty; the default set was saved in its place."},
      {"foreign version", "2;18;MERCH001;T1;\n",
       "is damaged: its version field is not 3; the default set was saved in its place."},
      {"refused value", valid_but_merchant_id,
       "holds the default set: field 3 (MERCHANT ID) fails its check."},
      {"cut short", "3;18;\n", "holds the default set: field 3 (MERCHANT ID) is missing."},
      {"default set", Defaults().ToString(), "holds the default set."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, which may be a file or a folder at the same path.
    std::filesystem::remove_all(dir_.File("config"));
    std::filesystem::create_directories(dir_.File("config"));
    if (c.content == kFolder) {
      std::filesystem::create_directories(path_);
    } else if (c.content != kNoFile) {
      WriteFile(path_, c.content);
    }
    SettingsStore store(path_);
    // The result is ignored because it differs between cases: a missing file loads as the
    // defaults, an unreadable one fails. What counts is the text shown by the check.
    store.LoadParameters();
    std::vector<std::string> shown;
    SetMessageBoxFunction([&](const std::string& text) { shown.push_back(text); });
    EXPECT_FALSE(CheckConfiguration(store));
    SetMessageBoxFunction(nullptr);
    ASSERT_EQ(shown.size(), 1u);
    const std::string expected =
        std::string(kNotSet) + "The parameter storage " + path_ + " " + c.reason + " " + c.advice;
    EXPECT_EQ(shown[0].rfind(expected, 0), 0u) << shown[0];
  }
}

TEST_F(SettingsStoreTest, ALineEndInAValueIsRefusedBeforeWriting) {
  SettingsStore store(path_);
  // LF separates the pieces in the file, so one inside a value would split its piece in two and
  // shift those behind it.
  EXPECT_FALSE(store.SaveParameters(WithMerchantId("M\n1")));
  EXPECT_EQ(store.GetLastErrorCode(), EINVAL);
  // The refusal comes before anything is created, so no file is left, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace qvx

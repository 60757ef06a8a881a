/*
 * Exercises a journal that keeps keyed entries in one file, mostly by writing through one
 * JournalFile and reading the result back through another. Open loads the entries and reports the
 * state of the file, Apply takes a group of changes, and Entries gives the resulting map. The
 * tests also edit the file's bytes directly, to pin what Open takes over, what it keeps aside and
 * which notes it leaves. Clock, disk and reserve overrides are set through static calls, so a test
 * has to undo them itself.
 */
#include "shared/journal_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/log_and_clock.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

using Change = JournalFile::Change;
using Entries = std::map<uint64_t, std::string>;
using OpenResult = JournalFile::OpenResult;
using qvx::testing::ReadFile;
using qvx::testing::TempDir;
using qvx::testing::WriteFile;

// Key 0 asks Apply to choose a new key, which it writes back into the change; any other key names
// the entry to replace.
Change Put(const std::string& text, uint64_t key = 0) { return {Change::Kind::kPut, key, text}; }
Change Erase(uint64_t key) { return {Change::Kind::kErase, key, ""}; }

// The files of the folder other than the journal itself.
std::vector<std::string> OtherFiles(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& file : std::filesystem::directory_iterator(dir.path())) {
    if (file.path().filename() != "journal") names.push_back(file.path().filename());
  }
  return names;
}

class JournalFileTest : public ::testing::Test {
 protected:
  // Entries as a new reader finds them, as after a crash of the writer.
  Entries Reread(OpenResult expected = OpenResult::kOk) {
    // The reader opens the path while the writer may still exist, so it sees only what has reached
    // the file, not the writer's memory.
    JournalFile reader;
    EXPECT_EQ(reader.Open(path_), expected) << reader.GetErrorText();
    return reader.Entries();
  }

  TempDir dir_;
  // Initialized from dir_, so dir_ has to stay declared above it.
  const std::string path_ = dir_.File("journal");
  JournalFile journal_;
};

TEST_F(JournalFileTest, ChangesSurviveTheWriterAndKeysAreNeverUsedTwice) {
  ASSERT_EQ(journal_.Open(path_), OpenResult::kOk);
  struct stat status;
  ASSERT_EQ(stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Any byte may stand in an entry.
  const std::string odd("line\nend\r\0\xff P 1 2 3\n", 20);
  // The odd text holds newlines, a zero byte and a piece shaped like a put line, so a reader that
  // split entries at line ends would go wrong.
  std::vector<Change> changes{Put("first"), Put(odd), Put("third")};
  ASSERT_TRUE(journal_.Apply(changes, true));
  EXPECT_EQ(changes[0].key, 1u);
  EXPECT_EQ(changes[2].key, 3u);
  // One group may mix an erase with a replacement; entry 2 keeps its key and gets the new text.
  std::vector<Change> more{Erase(1), Put("second, again", 2)};
  ASSERT_TRUE(journal_.Apply(more, false));
  const Entries expected{{2, "second, again"}, {3, "third"}};
  EXPECT_EQ(journal_.Entries(), expected);
  EXPECT_EQ(Reread(), expected);

  // Erasing what is gone writes nothing.
  const std::string before = ReadFile(path_);
  std::vector<Change> nothing{Erase(1), Erase(99)};
  EXPECT_TRUE(journal_.Apply(nothing, true));
  EXPECT_EQ(ReadFile(path_), before);

  // A new writer goes on after the highest key in the file.
  JournalFile next;
  // Entry 1 is gone but its key is not given out again: the highest key is 3, so the next one is
  // 4.
  ASSERT_EQ(next.Open(path_), OpenResult::kOk);
  std::vector<Change> fourth{Put("fourth")};
  ASSERT_TRUE(next.Apply(fourth, true));
  EXPECT_EQ(fourth[0].key, 4u);
}

TEST_F(JournalFileTest, AGrownFileIsRewrittenWithItsEntries) {
  ASSERT_EQ(journal_.Open(path_), OpenResult::kOk);
  std::vector<Change> kept{Put("kept")};
  ASSERT_TRUE(journal_.Apply(kept, true));
  // Each round adds an entry and erases it again, so only "kept" remains. The 3000 puts alone
  // carry 300000 bytes of text, and a file below half of that must have been rewritten on the way.
  for (int i = 0; i < 3000; ++i) {
    std::vector<Change> passing{Put(std::string(100, 'x'))};
    ASSERT_TRUE(journal_.Apply(passing, false));
    std::vector<Change> gone{Erase(passing[0].key)};
    ASSERT_TRUE(journal_.Apply(gone, false));
  }
  ASSERT_TRUE(journal_.Flush());
  // 6000 changes of more than 100 bytes were written.
  EXPECT_LT(ReadFile(path_).size(), 150000u);
  EXPECT_EQ(Reread(), (Entries{{kept[0].key, "kept"}}));
  EXPECT_TRUE(OtherFiles(dir_).empty());
  // Keys go on after a rewrite.
  std::vector<Change> last{Put("last")};
  ASSERT_TRUE(journal_.Apply(last, true));
  // "kept" took key 1 and the loop took keys 2 to 3001, although all of the loop's entries were
  // erased.
  EXPECT_EQ(last[0].key, 3002u);
}

TEST_F(JournalFileTest, ATornTailIsCutOffAndADamagedRecordLosesOnlyItsOwnChanges) {
  {
    JournalFile writer;
    ASSERT_EQ(writer.Open(path_), OpenResult::kOk);
    // The second record replaces the first entry: its two changes go or stay together.
    std::vector<std::vector<Change>> records{{Put("one")}, {Put("two"), Erase(1)}, {Put("three")}};
    for (std::vector<Change>& record : records) ASSERT_TRUE(writer.Apply(record, true));
  }
  const std::string good = ReadFile(path_);
  // Each search starts at an entry's text, which skips the head of that entry's own record. Adding
  // 1 steps over the newline, so the offset points at the R that begins the next record.
  const size_t second = good.find("\nR ", good.find("one")) + 1;
  const size_t third = good.find("\nR ", good.find("two")) + 1;
  ASSERT_NE(third, std::string::npos);

  // The damage function gets its own copy of the good bytes, so the cases do not build on each
  // other.
  struct Case {
    const char* what;
    std::function<std::string(std::string)> damage;
    OpenResult result;
    Entries taken_over;
    const char* text;  // "": nothing is kept aside
  };
  const Entries all{{2, "two"}, {3, "three"}};
  // A file that stops inside its last record counts as an unfinished tail, while a record of full
  // length with a wrong byte counts as damage. Losing the second record loses both its put of
  // "two" and its erase of key 1, so entry 1 comes back: {1, "one"}, {3, "three"}. A changed first
  // line costs no entry, because the records behind it still pass.
  const Case cases[] = {
      {"a write that was cut short",
       [](std::string c) { return c.substr(0, c.size() - 3); },
       OpenResult::kUnfinishedTail,
       {{2, "two"}},
       ""},
      {"a head line that was cut short",
       [&](std::string c) { return c.substr(0, third + 5); },
       OpenResult::kUnfinishedTail,
       {{2, "two"}},
       ""},
      {"a changed byte in the body of a record",
       [&](std::string c) { return c.replace(good.find("two"), 1, "T"); },
       OpenResult::kDamaged,
       {{1, "one"}, {3, "three"}},
       "1 record fails its check"},
      {"a changed length of a record",
       [&](std::string c) { return c.replace(second + 2, 1, "9"); },
       OpenResult::kDamaged,
       {{1, "one"}, {3, "three"}},
       "1 record fails its check"},
      {"a changed byte in the last record",
       [](std::string c) { return c.replace(c.size() - 2, 1, "E"); },
       OpenResult::kDamaged,
       {{2, "two"}},
       "1 record fails its check"},
      {"a changed first line", [](std::string c) { return c.replace(0, 1, "Q"); },
       OpenResult::kDamaged, all, "1 record fails its check"},
      {"another kind of file",
       [](std::string) { return std::string("3\r\r\n"); },
       OpenResult::kDamaged,
       {},
       "1 record fails its check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Copies kept aside by the previous case are removed, so that the count below covers this case
    // alone.
    for (const std::string& name : OtherFiles(dir_)) std::filesystem::remove(dir_.File(name));
    const std::string damaged = c.damage(good);
    WriteFile(path_, damaged);

    JournalFile journal;
    EXPECT_EQ(journal.Open(path_), c.result);
    EXPECT_EQ(journal.Entries(), c.taken_over);
    const std::string text = journal.GetErrorText();
    const std::vector<std::string> aside = OtherFiles(dir_);
    if (c.result == OpenResult::kUnfinishedTail) {
      // Cut off in place: what stays is a whole journal, and no copy is made.
      EXPECT_NE(text.find("ends in an unfinished record"), std::string::npos) << text;
      EXPECT_TRUE(aside.empty());
      // Both cuts fall inside the third record, so the file ends where that record began.
      EXPECT_EQ(ReadFile(path_), good.substr(0, third));
    } else {
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
      // The damaged file stays as it was, under the name that the text gives.
      ASSERT_EQ(aside.size(), 1u);
      // A search that may match only at position 0 is a test for the prefix.
      EXPECT_EQ(aside[0].rfind("journal.damaged-", 0), 0u) << aside[0];
      EXPECT_NE(text.find("kept as " + dir_.File(aside[0])), std::string::npos) << text;
      EXPECT_EQ(ReadFile(dir_.File(aside[0])), damaged);
    }
    EXPECT_EQ(journal.TakeOpenNotes(), std::vector<std::string>{text});
    // The file holds what was taken over and takes new changes.
    std::vector<Change> added{Put("added")};
    ASSERT_TRUE(journal.Apply(added, true));
    // The new key must lie above every key taken over, or above 0 when nothing was.
    EXPECT_GT(added[0].key, c.taken_over.empty() ? 0u : c.taken_over.rbegin()->first);
    Entries now = c.taken_over;
    now[added[0].key] = "added";
    // Reread expects kOk, so the first Open must already have left a file that reads without
    // complaint.
    EXPECT_EQ(Reread(), now);
  }
}

TEST_F(JournalFileTest, AJournalOfOneChangePerRecordIsReadOnceAndRewritten) {
  // In this form each change has its own line with kind, key and text length: "P 1 3" puts the
  // three bytes "one" under key 1, and "E 1 0" erases it with an empty body.
  WriteFile(path_, "qvx journal 1\nP 1 3 6884E18F\none\nP 2 3 32CAF785\ntwo\nE 1 0 60DF13B1\n\n");
  ASSERT_EQ(journal_.Open(path_), OpenResult::kOk);
  EXPECT_EQ(journal_.Entries(), (Entries{{2, "two"}}));
  const std::vector<std::string> notes = journal_.TakeOpenNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("was in the form of one change per record; it is rewritten"),
            std::string::npos)
      << notes[0];
  // No change has been applied yet, so Open itself did the rewriting.
  EXPECT_EQ(ReadFile(path_).rfind("qvx journal 2\n", 0), 0u);
  EXPECT_EQ(Reread(), (Entries{{2, "two"}}));
  std::vector<Change> next{Put("next")};
  ASSERT_TRUE(journal_.Apply(next, true));
  EXPECT_EQ(next[0].key, 3u);
}

TEST_F(JournalFileTest, DamagedCopiesOlderThanThirtyDaysAreRemovedAtOpen) {
  // Thirty days before this noon is 1 March at 12:00:00. The copy stamped 20260301-120001 is one
  // second too young to go, and the one from 28 February is past the limit.
  platform::SetClockForTesting([] { return qvx::testing::LocalWallTime(2026, 3, 31, 12); });
  const std::string old_copy = path_ + ".damaged-20260228-235959";
  const std::string recent_copy = path_ + ".damaged-20260301-120001-2";
  for (const std::string& name : {old_copy, recent_copy, path_ + ".damaged-notadate"}) {
    WriteFile(name, "copy");
  }
  ASSERT_EQ(journal_.Open(path_), OpenResult::kOk);
  platform::SetClockForTesting(nullptr);
  EXPECT_FALSE(std::filesystem::exists(old_copy));
  EXPECT_TRUE(std::filesystem::exists(recent_copy));
  // The recent copy and the one whose name holds no date remain.
  EXPECT_EQ(OtherFiles(dir_).size(), 2u);
  EXPECT_EQ(journal_.TakeOpenNotes(),
            std::vector<std::string>{old_copy + ", a damaged copy older than 30 days, is removed"});
}

TEST_F(JournalFileTest, AFullDiskTakesChangesWhileTheReserveLastsAndThenRefusesThem) {
  constexpr off_t kReserve = 8192;
  // The reserve is set before Open and the full disk is simulated only after it, so the journal
  // opens while there is still space.
  JournalFile::SetReserveForTesting(kReserve);
  ASSERT_EQ(journal_.Open(path_), OpenResult::kOk);
  JournalFile::SetDiskFullForTesting(true);
  size_t taken = 0;
  // Only a refused change ends the loop, so taken counts exactly the changes that were accepted.
  for (;;) {
    std::vector<Change> change{Put(std::string(200, 'x'))};
    if (!journal_.Apply(change, true)) break;
    ++taken;
  }
  // Saved before Compact is called, since that call fails as well and could replace the reason.
  const std::string reason = journal_.GetErrorReason();
  // Nothing else can be rewritten meanwhile.
  EXPECT_FALSE(journal_.Compact());
  JournalFile::SetDiskFullForTesting(false);
  JournalFile::SetReserveForTesting(0);
  EXPECT_EQ(reason, "cannot be written: No space left on device");
  // The lower bound is half the reserve in records of about 230 bytes, 4096 / 230 = 17. The upper
  // bound is 8192 / 200 = 40, as each record holds at least its 200 bytes of text.
  EXPECT_GE(taken, static_cast<size_t>(kReserve / 2 / 230));
  EXPECT_LE(taken, static_cast<size_t>(kReserve / 200));
  // What was refused is not there, and the journal goes on once there is space.
  EXPECT_EQ(journal_.Entries().size(), taken);
  // Memory and file must agree on the count, so the refused change left no readable record behind.
  EXPECT_EQ(Reread().size(), taken);
  std::vector<Change> later{Put("later")};
  EXPECT_TRUE(journal_.Apply(later, true));
  EXPECT_EQ(Reread().size(), taken + 1);
}

TEST_F(JournalFileTest, AJournalThatCannotBeCreatedRefusesChanges) {
  // The folder "missing" does not exist, and Open does not create it.
  const std::string nowhere = dir_.File("missing/journal");
  EXPECT_EQ(journal_.Open(nowhere), OpenResult::kFailed);
  std::vector<Change> change{Put("lost")};
  // After a failed Open the journal refuses changes and does not hold them in memory either.
  EXPECT_FALSE(journal_.Apply(change, true));
  EXPECT_NE(journal_.GetErrorText().find(nowhere + " cannot be written: No such file"),
            std::string::npos)
      << journal_.GetErrorText();
  EXPECT_TRUE(journal_.Entries().empty());
}

}  // namespace
}  // namespace qvx

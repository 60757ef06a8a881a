#include "shared/journal_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/journal_records.h"
#include "support/log_and_clock.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

using Change = JournalFile::Change;
using Entries = JournalFile::Entries;
using OpenResult = JournalFile::OpenResult;
using qvx::testing::JournalErase;
using qvx::testing::JournalPut;
using qvx::testing::JournalRecord;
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

void RemoveOtherFiles(const TempDir& dir) {
  for (const std::string& name : OtherFiles(dir)) std::filesystem::remove(dir.File(name));
}

class JournalFileTest : public ::testing::Test {
 protected:
  ~JournalFileTest() override {
    JournalFile::SetDiskFullForTesting(false);
    JournalFile::SetReserveForTesting(0);
    JournalFile::SetFlushHookForTesting(nullptr);
  }

  // Entries as a new reader finds them, as after a crash of the writer.
  Entries Reread(OpenResult expected = OpenResult::kOk) {
    JournalFile reader;
    EXPECT_EQ(reader.Open(path_), expected) << reader.GetErrorText();
    return reader.GetEntries();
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
  const std::string odd("line\nend\r\0\xff P 1 2 3\nR 9 %52%", 29);
  std::vector<Change> changes{Put("first"), Put(odd), Put("third")};
  ASSERT_TRUE(journal_.Apply(changes));
  EXPECT_EQ(changes[0].key, 1u);
  EXPECT_EQ(changes[2].key, 3u);
  std::vector<Change> more{Erase(1), Put("second, again", 2)};
  ASSERT_TRUE(journal_.Apply(more));
  const Entries expected{{2, "second, again"}, {3, "third"}};
  EXPECT_EQ(journal_.GetEntries(), expected);
  EXPECT_EQ(Reread(), expected);

  // Erasing what is gone writes nothing.
  const std::string before = ReadFile(path_);
  std::vector<Change> nothing{Erase(1), Erase(99)};
  EXPECT_TRUE(journal_.Apply(nothing));
  EXPECT_EQ(ReadFile(path_), before);

  // A new writer goes on after the highest key in the file.
  JournalFile next;
  ASSERT_EQ(next.Open(path_), OpenResult::kOk);
  std::vector<Change> fourth{Put("fourth")};
  ASSERT_TRUE(next.Apply(fourth));
  EXPECT_EQ(fourth[0].key, 4u);
}

TEST_F(JournalFileTest, AGrownFileIsRewrittenWithItsEntries) {
  ASSERT_EQ(journal_.Open(path_), OpenResult::kOk);
  std::vector<Change> kept{Put("kept")};
  ASSERT_TRUE(journal_.Apply(kept));
  for (int i = 0; i < 3000; ++i) {
    std::vector<Change> passing{Put(std::string(100, 'x'))};
    ASSERT_TRUE(journal_.Apply(passing));
    std::vector<Change> gone{Erase(passing[0].key)};
    ASSERT_TRUE(journal_.Apply(gone));
  }
  // 6000 changes of more than 100 bytes were written.
  EXPECT_LT(ReadFile(path_).size(), 150000u);
  EXPECT_EQ(Reread(), (Entries{{kept[0].key, "kept"}}));
  EXPECT_TRUE(OtherFiles(dir_).empty());
  // Keys go on after a rewrite.
  std::vector<Change> last{Put("last")};
  ASSERT_TRUE(journal_.Apply(last));
  EXPECT_EQ(last[0].key, 3002u);
}

TEST_F(JournalFileTest, ATornTailIsCutOffAndADamagedRecordLosesOnlyItsOwnChanges) {
  {
    JournalFile writer;
    ASSERT_EQ(writer.Open(path_), OpenResult::kOk);
    // The second record replaces the first entry: its two changes go or stay together.
    std::vector<std::vector<Change>> records{{Put("one")}, {Put("two"), Erase(1)}, {Put("three")}};
    for (std::vector<Change>& record : records) ASSERT_TRUE(writer.Apply(record));
  }
  const std::string good = ReadFile(path_);
  const size_t second = good.find("\nR ", good.find("one")) + 1;
  const size_t third = good.find("\nR ", good.find("two")) + 1;
  ASSERT_NE(third, std::string::npos);

  struct Case {
    const char* what;
    std::function<std::string(std::string)> damage;
    OpenResult result;
    Entries taken_over;
    const char* text;  // "": nothing is kept aside
  };
  const Entries all{{2, "two"}, {3, "three"}};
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
      {"a changed line end at the end of a record",
       [&](std::string c) { return c.replace(third - 1, 1, "x"); },
       OpenResult::kDamaged,
       {{1, "one"}, {3, "three"}},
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
    RemoveOtherFiles(dir_);
    const std::string damaged = c.damage(good);
    WriteFile(path_, damaged);

    JournalFile journal;
    EXPECT_EQ(journal.Open(path_), c.result);
    EXPECT_EQ(journal.GetEntries(), c.taken_over);
    const std::string text = journal.GetErrorText();
    const std::vector<std::string> aside = OtherFiles(dir_);
    if (c.result == OpenResult::kUnfinishedTail) {
      // Cut off in place: what stays is a whole journal, and no copy is made.
      EXPECT_NE(text.find("ends in an unfinished record"), std::string::npos) << text;
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(ReadFile(path_), good.substr(0, third));
    } else {
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
      // The damaged file stays as it was, under the name that the text gives.
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(aside[0].rfind("journal.damaged-", 0), 0u) << aside[0];
      EXPECT_NE(text.find("kept as " + dir_.File(aside[0])), std::string::npos) << text;
      EXPECT_EQ(ReadFile(dir_.File(aside[0])), damaged);
    }
    EXPECT_EQ(journal.TakeNotes(), std::vector<std::string>{text});
    // The file holds what was taken over and takes new changes.
    std::vector<Change> added{Put("added")};
    ASSERT_TRUE(journal.Apply(added));
    EXPECT_GT(added[0].key, c.taken_over.empty() ? 0u : c.taken_over.rbegin()->first);
    Entries now = c.taken_over;
    now[added[0].key] = "added";
    EXPECT_EQ(Reread(), now);
  }
}

// A text from outside that holds whole records of the journal: wherever a write of it is cut
// short or a byte of it changes, none of them is ever applied, and what was there before stays.
TEST_F(JournalFileTest, NoStoredTextIsEverReadAsARecord) {
  const std::string forged = JournalRecord(JournalErase(1)) +
                             JournalRecord(JournalPut(99, "forged")) + "P 98 6\nforged\nE 1\n" +
                             JournalRecord(JournalPut(97, "forged") + JournalErase(1));
  ASSERT_EQ(journal_.Open(path_), OpenResult::kOk);
  std::vector<Change> held{Put("held")};
  ASSERT_TRUE(journal_.Apply(held));
  const size_t start = ReadFile(path_).size();
  std::vector<Change> outside{Put("trace " + forged + " end")};
  ASSERT_TRUE(journal_.Apply(outside));
  const std::string good = ReadFile(path_);
  // Neither the line ends nor the 'R's of the text stand in the file as they are.
  EXPECT_EQ(good.find("\nR", start), std::string::npos);
  EXPECT_EQ(good.find('R', start + 1), std::string::npos);

  auto check = [&](const std::string& content, const std::string& what) {
    RemoveOtherFiles(dir_);
    WriteFile(path_, content);
    JournalFile reader;
    ASSERT_NE(reader.Open(path_), OpenResult::kFailed) << what;
    const Entries entries = reader.GetEntries();
    EXPECT_EQ(entries.count(1), 1u) << what;
    for (const auto& [key, text] : entries) {
      EXPECT_TRUE(key == 1 || key == 2) << what << ": key " << key;
    }
  };
  for (size_t cut = start; cut < good.size(); ++cut) {
    check(good.substr(0, cut), "cut at " + std::to_string(cut));
  }
  const unsigned char masks[] = {0x01, 0x20, 0xFF};
  for (size_t at = start; at < good.size(); ++at) {
    for (unsigned char mask : masks) {
      std::string damaged = good;
      damaged[at] = static_cast<char>(damaged[at] ^ mask);
      check(damaged, "changed at " + std::to_string(at));
    }
  }

  // A file of the form before, whose texts stand unescaped, is read without ever looking for a
  // record where its writer did not put one: a torn or damaged record ends the reading.
  const std::string unescaped = "qvx journal 2\n" + JournalRecord(JournalPut(1, "held")) +
                                JournalRecord(JournalPut(2, "trace " + forged + " end"));
  const size_t second = unescaped.find("R ", unescaped.find("held"));
  for (size_t cut = second; cut < unescaped.size(); ++cut) {
    check(unescaped.substr(0, cut), "earlier form cut at " + std::to_string(cut));
  }
  std::string bad_head = unescaped;
  bad_head[second + 2] = 'x';
  check(bad_head, "earlier form with a damaged head");
}

TEST_F(JournalFileTest, AJournalOfAnEarlierFormIsReadOnceRewrittenAndKeptAside) {
  const std::string first_form =
      "qvx journal 1\nP 1 3 6884E18F\none\nP 2 3 32CAF785\ntwo\nE 1 0 60DF13B1\n\n";
  struct Case {
    const char* what;
    std::string content;
    const char* found;
    const char* aside;
  };
  const Case cases[] = {
      {"as it was written", first_form, "is in the form of an earlier version", ".earlier-form-"},
      // Its length would run into the next change: the check value finds the true one.
      {"with a damaged length", std::string(first_form).replace(18, 1, "9"),
       "is damaged: the length of 1 change is damaged and is mended by its check value",
       ".damaged-"},
      {"with a damaged last length, which runs past the end",
       std::string(first_form).replace(first_form.find("E 1 0") + 4, 1, "7"),
       "is damaged: the length of 1 change is damaged", ".damaged-"},
      {"of the unescaped form", "qvx journal 2\n" + JournalRecord(JournalPut(2, "two")),
       "is in the form of an earlier version", ".earlier-form-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveOtherFiles(dir_);
    WriteFile(path_, c.content);
    JournalFile journal;
    ASSERT_NE(journal.Open(path_), OpenResult::kFailed) << journal.GetErrorText();
    EXPECT_EQ(journal.GetEntries(), (Entries{{2, "two"}}));
    const std::vector<std::string> notes = journal.TakeNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find(path_ + " " + c.found), std::string::npos) << notes[0];
    // The original stays under the name that the note gives.
    const std::vector<std::string> aside = OtherFiles(dir_);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].rfind(std::string("journal") + c.aside, 0), 0u) << aside[0];
    EXPECT_NE(notes[0].find("kept as " + dir_.File(aside[0])), std::string::npos) << notes[0];
    EXPECT_EQ(ReadFile(dir_.File(aside[0])), c.content);
    EXPECT_EQ(ReadFile(path_).rfind("qvx journal 3\n", 0), 0u);
    EXPECT_EQ(Reread(), (Entries{{2, "two"}}));
    std::vector<Change> next{Put("next")};
    ASSERT_TRUE(journal.Apply(next));
    EXPECT_EQ(next[0].key, 3u);
  }

  // Entries of the earlier form are turned into the current one before the rewrite; when that
  // fails, the file stays as it is.
  RemoveOtherFiles(dir_);
  WriteFile(path_, first_form);
  JournalFile refused;
  EXPECT_EQ(refused.Open(path_,
                         [](Entries&, std::string& problem) {
                           problem = "no key";
                           return false;
                         }),
            OpenResult::kFailed);
  EXPECT_NE(refused.GetErrorText().find("cannot be turned into the current form (no key)"),
            std::string::npos)
      << refused.GetErrorText();
  EXPECT_EQ(ReadFile(path_), first_form);
  EXPECT_TRUE(OtherFiles(dir_).empty());
  JournalFile migrated;
  ASSERT_EQ(migrated.Open(path_,
                          [](Entries& entries, std::string&) {
                            for (auto& [key, text] : entries) text = "new " + text;
                            return true;
                          }),
            OpenResult::kOk);
  EXPECT_EQ(Reread(), (Entries{{2, "new two"}}));
}

TEST_F(JournalFileTest, OnlyOldCopiesOfTheFormsKeptAsideAreRemovedAtOpen) {
  platform::SetClockForTesting([] { return qvx::testing::LocalWallTime(2026, 3, 31, 12); });
  const std::string old_damaged = path_ + ".damaged-20260228-235959";
  const std::string old_earlier = path_ + ".earlier-form-20260101-000000-2";
  const std::vector<std::string> kept{
      path_ + ".damaged-20260301-120001-2",    path_ + ".damaged-notadate",
      path_ + ".damaged-20260228-235959-keep", path_ + ".damaged-20260228-235959.bak",
      path_ + ".damaged-20260228-235959-1",    path_ + ".damaged-2026022-2359590",
      path_ + ".earlier-form-20260228-23595"};
  for (const std::string& name : kept) WriteFile(name, "copy");
  WriteFile(old_damaged, "copy");
  WriteFile(old_earlier, "copy");
  ASSERT_EQ(journal_.Open(path_), OpenResult::kOk);
  platform::SetClockForTesting(nullptr);
  EXPECT_FALSE(std::filesystem::exists(old_damaged));
  EXPECT_FALSE(std::filesystem::exists(old_earlier));
  for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(name)) << name;
  EXPECT_EQ(OtherFiles(dir_).size(), kept.size());
  std::vector<std::string> notes = journal_.TakeNotes();
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{
                       old_damaged + ", a copy kept aside more than 30 days ago, is removed",
                       old_earlier + ", a copy kept aside more than 30 days ago, is removed"}));
}

TEST_F(JournalFileTest, AFullDiskTakesChangesWhileTheReserveLastsAndThenRefusesThem) {
  constexpr off_t kReserve = 8192;
  JournalFile::SetReserveForTesting(kReserve);
  ASSERT_EQ(journal_.Open(path_), OpenResult::kOk);
  JournalFile::SetDiskFullForTesting(true);
  size_t taken = 0;
  for (;;) {
    std::vector<Change> change{Put(std::string(200, 'x'))};
    if (!journal_.Apply(change)) break;
    ++taken;
  }
  const std::string reason = journal_.GetErrorReason();
  JournalFile::SetDiskFullForTesting(false);
  JournalFile::SetReserveForTesting(0);
  EXPECT_EQ(reason, "cannot be written: No space left on device");
  EXPECT_GE(taken, static_cast<size_t>(kReserve / 2 / 230));
  EXPECT_LE(taken, static_cast<size_t>(kReserve / 200));
  // What was refused is not there, and the journal goes on once there is space.
  EXPECT_EQ(journal_.GetEntries().size(), taken);
  EXPECT_EQ(Reread().size(), taken);
  std::vector<Change> later{Put("later")};
  EXPECT_TRUE(journal_.Apply(later));
  EXPECT_EQ(Reread().size(), taken + 1);
}

// Damage found while the disk is full: the damaged file stays where it is with every whole
// record, and is kept aside and rewritten once there is space; the path never lacks an entry.
TEST_F(JournalFileTest, ADamagedFileThatCannotBeRewrittenStaysInPlace) {
  {
    JournalFile writer;
    ASSERT_EQ(writer.Open(path_), OpenResult::kOk);
    std::vector<std::vector<Change>> records{{Put("one")}, {Put("two")}, {Put("three")}};
    for (std::vector<Change>& record : records) ASSERT_TRUE(writer.Apply(record));
  }
  std::string damaged = ReadFile(path_);
  damaged[damaged.find("two")] = 'T';
  WriteFile(path_, damaged);

  JournalFile::SetDiskFullForTesting(true);
  JournalFile journal;
  EXPECT_EQ(journal.Open(path_), OpenResult::kDamaged);
  const Entries whole{{1, "one"}, {3, "three"}};
  EXPECT_EQ(journal.GetEntries(), whole);
  const std::vector<std::string> notes = journal.TakeNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(
      notes[0].find("is damaged: 1 record fails its check; the new file cannot be written: No "
                    "space left on device, so it stays as it is with its 2 entries"),
      std::string::npos)
      << notes[0];
  EXPECT_EQ(ReadFile(path_), damaged);
  EXPECT_TRUE(OtherFiles(dir_).empty());
  // A reader meanwhile finds every whole record, as does one after the disk has room again.
  EXPECT_EQ(Reread(OpenResult::kDamaged), whole);
  EXPECT_EQ(ReadFile(path_), damaged);
  JournalFile::SetDiskFullForTesting(false);

  // The next change finds room: the file is rewritten, and the damaged one, with the record it
  // took, is kept aside.
  std::vector<Change> four{Put("four")};
  ASSERT_TRUE(journal.Apply(four));
  const std::vector<std::string> aside = OtherFiles(dir_);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(dir_.File(aside[0])).rfind(damaged, 0), 0u);
  EXPECT_EQ(journal.TakeNotes(),
            std::vector<std::string>{path_ +
                                     " is rewritten with its 3 entries; the damaged file "
                                     "as it was is kept as " +
                                     dir_.File(aside[0])});
  EXPECT_EQ(Reread(), (Entries{{1, "one"}, {3, "three"}, {4, "four"}}));
}

// Damage that someone shaped: heads everywhere, heads whose check holds and whose bodies claim
// the rest of the file, older changes whose lengths never hold. Reading takes time linear in the
// size of the file, whatever it holds.
TEST_F(JournalFileTest, AHostileFileOfTwoMegabytesOpensInUnderASecond) {
  constexpr size_t kSize = 2 * 1024 * 1024;
  const std::string valid_head = JournalRecord(std::string(kSize, 'x')).substr(0, 40);
  const std::string older_head = "P 1 999999 00000000\n";
  const std::pair<const char*, std::string> cases[] = {
      {"heads without line ends", "R "},
      {"heads with line ends", "R 1 00000000 00000000\n"},
      {"heads that hold, with bodies to the end", valid_head.substr(0, valid_head.find('\n') + 1)},
      {"older changes", older_head + std::string(80, '\n')},
  };
  for (const auto& [what, piece] : cases) {
    SCOPED_TRACE(what);
    const bool older = piece == cases[3].second;
    std::string content(older ? "qvx journal 1\n" : "qvx journal 3\n");
    while (content.size() < kSize) content += piece;
    RemoveOtherFiles(dir_);
    WriteFile(path_, content);
    JournalFile journal;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(journal.Open(path_), OpenResult::kFailed) << journal.GetErrorText();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(journal.GetEntries().empty());
  }
}

TEST_F(JournalFileTest, AJournalThatCannotBeCreatedRefusesChanges) {
  const std::string nowhere = dir_.File("missing/journal");
  EXPECT_EQ(journal_.Open(nowhere), OpenResult::kFailed);
  std::vector<Change> change{Put("lost")};
  EXPECT_FALSE(journal_.Apply(change));
  EXPECT_NE(journal_.GetErrorText().find(nowhere + " cannot be written: No such file"),
            std::string::npos)
      << journal_.GetErrorText();
  EXPECT_TRUE(journal_.GetEntries().empty());
}

// Threads that apply changes at once share flushes, and none of them learns that its change is
// done before the disk has it: at every return, what has been flushed (what a power loss would
// leave) holds the change.
TEST_F(JournalFileTest, EveryChangeIsOnTheDiskWhenApplyReturns) {
  std::mutex disk_mutex;
  std::string disk;
  JournalFile::SetFlushHookForTesting([&](const std::string& path, off_t size) {
    const std::string content = ReadFile(path).substr(0, static_cast<size_t>(size));
    std::lock_guard<std::mutex> lock(disk_mutex);
    disk = content;
  });
  ASSERT_EQ(journal_.Open(path_), OpenResult::kOk);
  constexpr int kThreads = 8;
  constexpr int kChanges = 40;
  std::atomic<int> not_on_disk{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChanges; ++i) {
        const std::string text = "thread " + std::to_string(t) + " change " + std::to_string(i);
        std::vector<Change> change{Put(text)};
        if (!journal_.Apply(change)) continue;
        std::lock_guard<std::mutex> lock(disk_mutex);
        if (disk.find(text + "\n") == std::string::npos) ++not_on_disk;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  JournalFile::SetFlushHookForTesting(nullptr);
  EXPECT_EQ(not_on_disk, 0);
  EXPECT_EQ(Reread().size(), static_cast<size_t>(kThreads * kChanges));
}

}  // namespace
}  // namespace qvx

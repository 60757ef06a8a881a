#include "shared/stan_counter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/unwritable_folder.h"

namespace qvx {
namespace {

using qvx::testing::ReadFile;
using qvx::testing::ScopedUnwritableFolder;
using qvx::testing::ScopedWorkingDirectory;
using qvx::testing::TempDir;
using qvx::testing::WriteFile;

const char* const kCouldNotWrite = "Synchronized Stan File could not be opened for writing...";

// Child process of a death test: drops root, calls a new counter twice and prints both results.
void CallTwiceAsOrdinaryUser() {
  // The group goes first, because setgid is no longer permitted once setuid has given up root.
  // Exit code 2 makes the parent's check for code 0 fail if either step does not work.
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
  StanCounter counter;
  std::string first;
  std::string second;
  const int a = counter.Next(first);
  const int b = counter.Next(second);
  // EXPECT_EXIT matches its pattern against the child's stderr. That stream is unbuffered, so
  // nothing is lost when _exit skips the usual flushing.
  std::fprintf(stderr, "[%d %s][%d %s]", a, first.c_str(), b, second.c_str());
  _exit(0);
}

class StanCounterTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Built from dir_, so it must be declared after it; members are destroyed in reverse, which ends
  // this one while the folder object still exists.
  ScopedWorkingDirectory cwd_{dir_.path()};
  StanCounter counter_;
  std::string error_;
};

TEST_F(StanCounterTest, NewFileStartsAtOneAndTheSequenceContinues) {
  EXPECT_EQ(counter_.Next(error_), 1);
  EXPECT_EQ(error_, "");
  EXPECT_EQ(ReadFile(kStanFileName), "1\r\r\n");
  EXPECT_EQ(counter_.Next(error_), 2);
  EXPECT_EQ(StanCounter().Next(error_), 3);
  EXPECT_EQ(ReadFile(kStanFileName), "3\r\r\n");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 1);
}

TEST_F(StanCounterTest, NextNumberFromTheFile) {
  struct Case {
    std::string content;
    int expected;
  };
  // Only the first line counts, so "12" followed by "99" gives 13 and an empty first line gives 1.
  // After 9999 the sequence returns to 1. "-1" leads to 0, but "-7" would lead to -6 and starts
  // again at 1.
  const Case cases[] = {
      {"41\r\r\n", 42},       {"41\r\n", 42},           {"41", 42},       {"9998\r\r\n", 9999},
      {"9999\r\r\n", 1},      {"abc\r\r\n", 1},         {"\r\n7\r\n", 1}, {"\n7\n", 1},
      {"-7\r\r\n", 1},        {"-1\r\r\n", 0},          {" +5x\r\n", 6},  {"2147483647\r\n", 1},
      {"99999999999\r\n", 1}, {"12\r\r\n99\r\r\n", 13},
  };
  for (const Case& c : cases) {
    // The counter is shared by all cases, so a changed file must win over the number in memory:
    // after 42, a file with 9998 gives 9999.
    WriteFile(kStanFileName, c.content);
    EXPECT_EQ(counter_.Next(error_), c.expected) << c.content;
    EXPECT_EQ(error_, "") << c.content;
    EXPECT_EQ(ReadFile(kStanFileName), std::to_string(c.expected) + "\r\r\n") << c.content;
  }
}

TEST_F(StanCounterTest, AnEmptyFileFailsAndTheNumbersGoOnInMemory) {
  ASSERT_EQ(counter_.Next(error_), 1);
  // A file of no bytes is a read error, unlike one with an empty first line, which counts as a
  // start at 1.
  WriteFile(kStanFileName, "");
  for (int expected : {2, 3}) {
    EXPECT_EQ(counter_.Next(error_), expected);
    EXPECT_EQ(error_, "Could Not Read From Synchronized Stan File...");
  }
  EXPECT_EQ(ReadFile(kStanFileName), "");
}

// A folder where the temporary file cannot be made makes every write fail. No number goes out
// twice, and the file holds the last one that could be written.
TEST_F(StanCounterTest, FailedCreationAndFailedWritesLeaveTheFileAloneAndTheNumbersGoOn) {
  {
    ScopedUnwritableFolder unwritable(dir_.path());
    ASSERT_TRUE(unwritable.held()) << "root without CAP_SETUID";
    EXPECT_EQ(counter_.Next(error_), 1);
    EXPECT_EQ(error_, "Synchronized Stan File Does Not Exist and Creation Failed...");
    EXPECT_FALSE(std::filesystem::exists(kStanFileName));
  }

  WriteFile(kStanFileName, "1\r\r\n");
  // The file itself may be written, so the write fails at the temporary file.
  ASSERT_EQ(chmod(kStanFileName, 0666), 0);
  {
    ScopedUnwritableFolder unwritable(dir_.path());
    for (int expected : {2, 3}) {
      EXPECT_EQ(counter_.Next(error_), expected);
      EXPECT_EQ(error_, kCouldNotWrite);
    }
  }
  EXPECT_EQ(ReadFile(kStanFileName), "1\r\r\n");

  EXPECT_EQ(counter_.Next(error_), 4);
  EXPECT_EQ(error_, "");
  EXPECT_EQ(ReadFile(kStanFileName), "4\r\r\n");
}

// Root may write any file, so the counter runs as an ordinary user in a child process.
TEST_F(StanCounterTest, AReadOnlyFileIsNeverReplacedAndTheNumbersFollowIt) {
  WriteFile(kStanFileName, "500\r\r\n");
  ASSERT_EQ(chmod(kStanFileName, 0444), 0);
  // Replacing a file by rename needs write permission on its folder only. With the folder open to
  // everyone, the refusal has to come from the mode of the file itself.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  EXPECT_EXIT(CallTwiceAsOrdinaryUser(), ::testing::ExitedWithCode(0),
              "\\[501 Synchronized Stan File could not be opened for writing\\.\\.\\.\\]"
              "\\[502 Synchronized Stan File could not be opened for writing\\.\\.\\.\\]");
  EXPECT_EQ(ReadFile(kStanFileName), "500\r\r\n");
}

TEST_F(StanCounterTest, ReservedNumbersAreOnDiskBeforeTheyAreTakenAndARestartGoesOn) {
  WriteFile(kStanFileName, "41\r\r\n");
  // From 41, three reserved numbers are 42, 43 and 44, and the file holds the last of them at
  // once. A restart can therefore skip numbers but not repeat them.
  counter_.Reserve(3);
  EXPECT_EQ(ReadFile(kStanFileName), "44\r\r\n");
  for (int expected : {42, 43}) {
    EXPECT_EQ(counter_.Next(error_), expected);
    EXPECT_EQ(error_, "");
  }
  // What is still reserved counts: one more number, written with the next reservation.
  counter_.Reserve(2);
  EXPECT_EQ(ReadFile(kStanFileName), "45\r\r\n");
  EXPECT_EQ(counter_.Next(error_), 44);
  EXPECT_EQ(counter_.Next(error_), 45);
  // The block ended at 45, so this call writes its own number; the new counter below reads 46 and
  // returns 47.
  EXPECT_EQ(counter_.Next(error_), 46);
  EXPECT_EQ(StanCounter().Next(error_), 47);

  WriteFile(kStanFileName, "9998\r\r\n");
  // The block runs across the wrap: 9999, 1, 2, so the file ends up with 2.
  counter_.Reserve(3);
  EXPECT_EQ(ReadFile(kStanFileName), "2\r\r\n");
  for (int expected : {9999, 1, 2}) EXPECT_EQ(counter_.Next(error_), expected);
}

TEST_F(StanCounterTest, AFailedReservationGivesEachCallItsNumberAndTheText) {
  EXPECT_EQ(counter_.Next(error_), 1);
  WriteFile(kStanFileName, "");
  // The failure shows in the calls to Next that follow, each with the error text.
  counter_.Reserve(2);
  for (int expected : {2, 3}) {
    EXPECT_EQ(counter_.Next(error_), expected);
    EXPECT_EQ(error_, "Could Not Read From Synchronized Stan File...");
  }
  EXPECT_EQ(ReadFile(kStanFileName), "");
}

TEST_F(StanCounterTest, ConcurrentCallsGetDistinctNumbers) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  std::vector<std::vector<int>> numbers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. Each thread appends to
    // its own inner vector, so counter_ is the only object they contend for.
    threads.emplace_back([&, t] {
      std::string error;
      for (int i = 0; i < kCalls; ++i) numbers[t].push_back(counter_.Next(error));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int> all;
  for (const auto& list : numbers) all.insert(list.begin(), list.end());
  // The set drops duplicates, so 4 * 25 = 100 entries mean 100 different numbers.
  EXPECT_EQ(all.size(), size_t{kThreads * kCalls});
  EXPECT_EQ(*all.rbegin(), kThreads * kCalls);
}

}  // namespace
}  // namespace qvx

/*
 * Runs the day log from the caller's side down to the exact bytes in its file, then checks the
 * text filters one at a time. The fixture gives a test its own working directory and a pinned
 * clock, so the relative folder QUINTOR_LOGS and the time stamps in the expected text do not
 * depend on the machine. A writer thread does the file work, so a test has to log, call
 * FlushForTesting and only then read the file. The filter tests use neither folder nor clock: each
 * copies a line, lets the filter change it in place and compares.
 */
#include "shared/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "platform/worker_thread.h"
#include "support/log_and_clock.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

using qvx::testing::ReadFile;
using qvx::testing::ScopedWorkingDirectory;
using qvx::testing::TempDir;

// 17 December 2026, 09:15:02 local time.
platform::WallTime PinnedTime() { return qvx::testing::LocalWallTime(2026, 12, 17, 9, 15, 2); }

// Members are built in declaration order and cwd_ is built from dir_.path(), so dir_ has to stay
// first. Destruction runs the other way round, so cwd_ goes before the directory it was given.
class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() : cwd_(dir_.path()) { platform::SetClockForTesting(PinnedTime); }
  // The clock is shared by the whole process; without this reset a later test would inherit the
  // pinned time.
  ~LoggerTest() override { platform::SetClockForTesting(nullptr); }

  // Mode 0755 is wider than the 0700 the mode test expects, which gives qvx::MakeLogFolder
  // something to tighten. A failed assertion leaves only this helper, and the calling test goes
  // on.
  void MakeLogFolder() { ASSERT_EQ(mkdir("QUINTOR_LOGS", 0755), 0); }

  TempDir dir_;
  ScopedWorkingDirectory cwd_;
};

// Child of a death test, as the application ends: the process-wide logger writes its last line
// after exit has destroyed the function statics made since the logger. The writer is held in its
// clock until then.
void LogLastLineDuringExit() {
  // Static because std::atexit takes a plain function, so the handler's lambda can capture
  // nothing.
  static std::atomic<bool> exiting{false};
  // Has to precede std::atexit: exit runs handlers and static destructors in reverse order of
  // registration, so the flag is set before anything registered by this call runs.
  GetLogger();
  std::atexit([] { exiting = true; });
  // Flushing one entry takes the writer through a complete write, so function statics it makes on
  // first use are newer than the logger and are destroyed before it.
  GetLogger().Log("TranType=Administrative|first");
  GetLogger().FlushForTesting();
  const std::thread::id main_thread = std::this_thread::get_id();
  // The main thread gets the time at once; another thread that asks spins until exit has begun.
  // Without the exception a clock call on the main thread would wait for an exit that only this
  // thread can start.
  platform::SetClockForTesting([main_thread] {
    while (std::this_thread::get_id() != main_thread && !exiting) std::this_thread::yield();
    return PinnedTime();
  });
  GetLogger().Log("TranType=Administrative|last");
  std::exit(0);
}

// Death tests run first, before anything has made the process-wide logger.
using LoggerDeathTest = LoggerTest;

// The child writes into this test's folder and the parent reads the file after it has ended. Both
// messages carry the administrative tag, and the expected text shows it gone together with the '|'
// behind it.
TEST_F(LoggerDeathTest, LastLineIsWrittenDuringExit) {
  MakeLogFolder();
  EXPECT_EXIT(LogLastLineDuringExit(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFile("QUINTOR_LOGS/QVX12172026.log"),
            "[09:15:02]first\r\n----------\r\n[09:15:02]last\r\n----------\r\n");
}

TEST_F(LoggerTest, EntriesCarryTimeStampCrLfAndDashLineAndStayOneLine) {
  MakeLogFolder();
  Logger logger;
  EXPECT_TRUE(logger.Log("Server Shutdown . . ."));
  // A text from outside that ends the line and forges the next entry; its frame is masked first.
  EXPECT_TRUE(logger.Log("[%s] sent to %s",
                         "\x1c"
                         "2ab\x02xyz\x03",
                         "T1\r\n----------\r\n[09:15:03]Completed Reversal"));
  // Both marked spans vanish with their marker bytes, which leaves the two spaces before "done".
  // The caller's own LF is shown as a backslash and n, so the only real line ends are those the
  // logger adds.
  EXPECT_TRUE(
      logger.Log("greeting \x11KEY\x12\x1e"
                 "CH\x1f done\n"));
  logger.FlushForTesting();
  EXPECT_EQ(ReadFile("QUINTOR_LOGS/QVX12172026.log"),
            "[09:15:02]Server Shutdown . . .\r\n----------\r\n"
            "[09:15:02][ Encrypted Msg ] sent to T1\\r\\n----------\\r\\n[09:15:03]Completed "
            "Reversal\r\n----------\r\n"
            "[09:15:02]greeting  done\\n\r\n----------\r\n");
}

TEST_F(LoggerTest, FileNameFollowsTheDayAndFallsBackToAlternate) {
  // std::tm counts years from 1900 and months from 0, so these fields mean 5 January 2027 and give
  // 01052027.
  std::tm day{};
  day.tm_year = 2027 - 1900;
  day.tm_mon = 0;
  day.tm_mday = 5;
  EXPECT_EQ(LogFilePath(day, false), "QUINTOR_LOGS/QVX01052027.log");
  EXPECT_EQ(LogFilePath(day, true), "QUINTOR_LOGS/QVX01052027_ALT.log");

  MakeLogFolder();
  // A directory in the way makes the day's file impossible to open.
  ASSERT_EQ(mkdir("QUINTOR_LOGS/QVX12172026.log", 0755), 0);
  Logger logger;
  logger.Log("to the alternate");
  logger.FlushForTesting();
  EXPECT_EQ(ReadFile("QUINTOR_LOGS/QVX12172026_ALT.log"),
            "[09:15:02]to the alternate\r\n----------\r\n");
}

// Gives the permission bits including set-id and sticky bits. A path that cannot be examined gives
// 0, which fails a comparison with 0700 or 0600 instead of passing unnoticed.
mode_t ModeOf(const char* path) {
  struct stat info {};
  return stat(path, &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(LoggerTest, FolderAndFilesAreOwnerOnlyWhateverTheUmaskAndTheirEarlierModes) {
  // A folder and a day's file as an earlier version left them, and a umask that keeps nothing.
  MakeLogFolder();
  testing::WriteFile("QUINTOR_LOGS/QVX12172026.log", "old\r\n");
  ASSERT_EQ(chmod("QUINTOR_LOGS/QVX12172026.log", 0644), 0);
  // With umask 0 a group or other bit requested at creation would stay visible in the result. The
  // umask belongs to the process, so the old value is put back below.
  const mode_t umask_before = umask(0);
  // Unqualified, the name would find the fixture's helper, whose mkdir fails on the existing
  // folder.
  EXPECT_TRUE(qvx::MakeLogFolder());
  Logger logger;
  logger.Log("kept");
  logger.FlushForTesting();
  // A directory in the way of the next day's file sends the lines to a new alternate file.
  ASSERT_EQ(mkdir("QUINTOR_LOGS/QVX12182026.log", 0700), 0);
  // The clock moves on while the same Logger lives, so it has to change files by itself. The flush
  // above comes first, or "kept" could still be waiting and get the new day.
  platform::SetClockForTesting([] { return qvx::testing::LocalWallTime(2026, 12, 18, 1); });
  logger.Log("next day");
  logger.FlushForTesting();
  umask(umask_before);
  EXPECT_EQ(ModeOf("QUINTOR_LOGS"), 0700u);
  EXPECT_EQ(ModeOf("QUINTOR_LOGS/QVX12172026.log"), 0600u);
  EXPECT_EQ(ModeOf("QUINTOR_LOGS/QVX12182026_ALT.log"), 0600u);
  EXPECT_EQ(ReadFile("QUINTOR_LOGS/QVX12172026.log"), "old\r\n[09:15:02]kept\r\n----------\r\n");
}

TEST_F(LoggerTest, LogFolderIsMadeOwnerOnlyOrRefusedWhenAFileIsInTheWay) {
  EXPECT_TRUE(qvx::MakeLogFolder());
  EXPECT_EQ(ModeOf("QUINTOR_LOGS"), 0700u);
  ASSERT_EQ(rmdir("QUINTOR_LOGS"), 0);
  testing::WriteFile("QUINTOR_LOGS", "");
  EXPECT_FALSE(qvx::MakeLogFolder());
}

// Log reports that a line was accepted, not that it reached a file, so it returns true here. The
// logger does not make the folder itself either.
TEST_F(LoggerTest, MissingFolderDropsLinesWithoutFailingTheCaller) {
  Logger logger;
  EXPECT_TRUE(logger.Log("nowhere to go"));
  logger.FlushForTesting();
  struct stat info {};
  EXPECT_NE(stat("QUINTOR_LOGS", &info), 0);
}

TEST_F(LoggerTest, WithoutItsWriterThreadLoggingIsOff) {
  MakeLogFolder();
  // Has to be set before the Logger is constructed. Log then returns false, and FlushForTesting
  // has to return although no writer will ever empty a queue.
  platform::FailThreadCreationForTesting(1);
  Logger logger;
  EXPECT_FALSE(logger.Log("dropped"));
  logger.FlushForTesting();
  struct stat info {};
  EXPECT_NE(stat("QUINTOR_LOGS/QVX12172026.log", &info), 0);
}

TEST_F(LoggerTest, SixteenThreadsEachLineOnceAndInOrder) {
  MakeLogFolder();
  constexpr int kThreads = 16, kLines = 200;
  {
    Logger logger;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kLines; ++i) logger.Log("thread %d line %d", t, i);
      });
    }
    for (auto& thread : threads) thread.join();
    logger.FlushForTesting();
  }
  // The inner block has ended, so the Logger is destroyed before the file is read.
  std::istringstream in(ReadFile("QUINTOR_LOGS/QVX12172026.log"));
  std::map<int, int> next;
  std::string line;
  int entries = 0;
  while (std::getline(in, line)) {
    // std::getline removes the LF but leaves the CR.
    if (line == "----------\r") continue;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[09:15:02]thread %d line %d", &t, &i), 2) << line;
    // next[t] starts at 0 and grows by one per entry, so a lost, repeated or swapped line of a
    // thread shows up here. Lines of different threads may interleave freely.
    EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
    ++entries;
  }
  EXPECT_EQ(entries, kThreads * kLines);
}

TEST(LogFilterTest, MaskEncryptedLogText) {
  struct Case {
    std::string line, expected;
  };
  const std::string frame =
      "\x1c"
      "200\x02"
      "ABCDEF\x03";
  // Masking depends on what follows: a frame before "sent to" or "received from" is replaced from
  // its \x1c onward, while the same frame before "kept as it is" stays, as does the one starting
  // with 000. For the \x11 and \x1e spans, only the first closed pair is removed and an unclosed
  // one is left alone.
  const Case cases[] = {
      {"[09:15:02][" + frame + "] sent to 10.0.0.5",
       "[09:15:02][ Encrypted Msg ] sent to 10.0.0.5"},
      {"[" + frame + "] received from 10.0.0.5:0012",
       "[ Encrypted Msg ] received from 10.0.0.5:0012"},
      {"\x1c"
       "1xyz received from a",
       " Encrypted Msg ] received from a"},
      {"[" + frame + "] kept as it is", "[" + frame + "] kept as it is"},
      {"clear \x1c"
       "000\x02text\x03 sent to x",
       "clear \x1c"
       "000\x02text\x03 sent to x"},
      {"greet \x11KEY\x12 and \x1e"
       "CHALLENGE\x1f end",
       "greet  and  end"},
      {"a\x11one\x12 b\x11two\x12", "a b\x11two\x12"},
      {"no close \x11 here", "no close \x11 here"},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    MaskEncryptedLogText(line);
    EXPECT_EQ(line, c.expected);
  }
}

TEST(LogFilterTest, ShowControlCharacters) {
  struct Case {
    std::string line, expected;
  };
  // The explicit length 11 keeps the NUL inside the string, where a plain literal would end at it.
  // Bytes from 0x80 up pass unchanged, and a backslash already in the text is not doubled.
  const Case cases[] = {
      {"CR LF\r\n", "CR LF\\r\\n"},
      {"a\tb", "a\\tb"},
      {std::string("nul \0 soh \x01", 11), "nul \\x00 soh \\x01"},
      {"clear \x1c"
       "000\x02text\x03",
       "clear \\x1C000\\x02text\\x03"},
      {"\x1b[2J escape", "\\x1B[2J escape"},
      {"del \x7f", "del \\x7F"},
      {"kept: \\r \x80\xff ~", "kept: \\r \x80\xff ~"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    ShowControlCharacters(line);
    EXPECT_EQ(line, c.expected);
  }
}

TEST(LogFilterTest, StripAdministrativeTag) {
  struct Case {
    std::string line, expected;
  };
  // One separator after the tag goes with it, here \x1c; at the end of the line there is none to
  // take.
  const Case cases[] = {
      {"x TranType=Administrative\x1cTranCode=BatchClose", "x TranCode=BatchClose"},
      {"end TranType=Administrative", "end "},
      {"TranType=Credit|", "TranType=Credit|"},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    StripAdministrativeTag(line);
    EXPECT_EQ(line, c.expected);
  }
}

}  // namespace
}  // namespace qvx

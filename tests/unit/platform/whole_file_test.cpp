/*
 * Reads a file, a folder and a FIFO from a temporary directory and checks the returned errno value
 * and the content. Asking for the status turns a folder from an EISDIR error into a success whose
 * mode the caller must check.
 */
#include "platform/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "support/temp_dir.h"

namespace qvx::platform {
namespace {

using qvx::testing::TempDir;
using qvx::testing::WriteFile;

TEST(WholeFileTest, ReadsEveryByteOfALargeFile) {
  TempDir dir;
  // The size and the zero and carriage return bytes expose a reader that stops at one small
  // buffer, at a NUL or that translates line ends.
  std::string written(10000, 'x');
  written[0] = '\0';
  written[5000] = '\r';
  WriteFile(dir.File("f"), written);
  std::string content = "stale";
  EXPECT_EQ(ReadWholeFile(dir.File("f"), content), 0);
  EXPECT_EQ(content, written);
  struct stat status {};
  EXPECT_EQ(ReadWholeFile(dir.File("f"), content, &status), 0);
  EXPECT_EQ(content, written);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_size, 10000);
}

TEST(WholeFileTest, MissingFileAndFolderGiveTheirErrors) {
  TempDir dir;
  std::string content;
  EXPECT_EQ(ReadWholeFile(dir.File("absent"), content), ENOENT);
  EXPECT_EQ(ReadWholeFile(dir.path(), content), EISDIR);
  // With the status asked for, a file that is not regular is left to the caller to refuse.
  struct stat status {};
  EXPECT_EQ(ReadWholeFile(dir.path(), content, &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(content, "");
}

TEST(WholeFileTest, AFifoDoesNotHangTheReader) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  std::string content;
  struct stat status {};
  // Nothing has the FIFO open for writing, so a blocking open would wait here forever.
  EXPECT_EQ(ReadWholeFile(dir.File("fifo"), content, &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(ReadWholeFile(dir.File("fifo"), content), 0);
  EXPECT_EQ(content, "");
}

}  // namespace
}  // namespace qvx::platform

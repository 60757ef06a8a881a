#include "shared/unreadable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/whole_file.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

using qvx::testing::TempDir;
using qvx::testing::WriteFile;

// What the server's user is told when it may not read a file: the owner and mode of the file, or
// the folder it may not enter, and the fix.
TEST(UnreadableFileTest, APermissionThatTheServersUserLacksNamesItAndTheFix) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can read a file as another user";
  TempDir dir;
  // The other user may enter the test's folder, but not "closed" in it.
  chmod(dir.path().c_str(), 0711);
  std::filesystem::create_directory(dir.File("closed"));
  chmod(dir.File("closed").c_str(), 0700);
  const std::string user = UserName(testing::kOtherUser);
  const std::string root_file = dir.File("root.ini");
  const std::string blank_file = dir.File("with blank.ini");
  const std::string own_file = dir.File("own.ini");
  const std::string closed_file = dir.File("closed/inner.ini");
  for (const std::string& path : {root_file, blank_file, own_file, closed_file}) {
    WriteFile(path, "x");
    chmod(path.c_str(), 0600);
  }
  ASSERT_EQ(chown(own_file.c_str(), testing::kOtherUser, testing::kOtherUser), 0);
  chmod(own_file.c_str(), 0200);
  const std::string denied = " cannot be read: Permission denied; ";
  const std::string of_root = denied +
                              "it belongs to root with mode 0600, and the server runs as " + user +
                              ": give it to that user (chown " + user + " ";
  const struct {
    std::string path;
    FileReaders readers;
    std::string expected;
  } cases[] = {
      {root_file, FileReaders::kOwnerOnly, of_root + root_file + ")"},
      {root_file, FileReaders::kAnyone,
       of_root + root_file + ") or let others read it (chmod o+r " + root_file + ")"},
      {blank_file, FileReaders::kOwnerOnly, of_root + "'" + blank_file + "')"},
      {own_file, FileReaders::kOwnerOnly,
       denied + "it belongs to " + user + " with mode 0200, and the server runs as " + user +
           ": let its owner read it (chmod u+r " + own_file + ")"},
      {closed_file, FileReaders::kAnyone,
       denied + "the server runs as " + user + ", which may not enter the folder " +
           dir.File("closed") + " (owner root, mode 0700): move the file into a folder that " +
           user + " may enter"},
  };
  for (const auto& c : cases) {
    const auto shown = testing::RunAsOtherUser([&] {
      std::string content;
      return UnreadableFileProblem(c.path, platform::ReadWholeFile(c.path, content), c.readers);
    });
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(*shown, c.expected);
  }
}

}  // namespace
}  // namespace qvx

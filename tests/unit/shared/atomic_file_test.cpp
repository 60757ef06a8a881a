#include "shared/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace qvx {
namespace {

using qvx::testing::ReadFile;
using qvx::testing::TempDir;
using qvx::testing::WriteFile;

// The type and permission bits of `path` itself (a link is not followed); 0 when it is missing.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  // The names in the folder; a temporary file left behind would be among them.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  TempDir dir_;
  const std::string path_ = dir_.File("target");
};

// What another user placed at the name the temporary file once had, or at the target, is never
// written through: the writer's own file takes the target's name, with the writer's mode.
TEST_F(AtomicFileTest, NothingPlacedBesideTheTargetIsWrittenThrough) {
  const std::string outside = dir_.File("outside");
  struct Case {
    const char* name;
    std::string placed;
    bool link;
  };
  const Case cases[] = {
      {"file at the old temporary name", path_ + ".tmp", false},
      {"link at the old temporary name", path_ + ".tmp", true},
      {"link at the target", path_, true},
  };
  for (const Case& c : cases) {
    WriteFile(outside, "outside");
    ASSERT_EQ(chmod(outside.c_str(), 0666), 0);
    if (c.link) {
      std::filesystem::create_symlink(outside, c.placed);
    } else {
      WriteFile(c.placed, "placed");
      ASSERT_EQ(chmod(c.placed.c_str(), 0666), 0);
    }
    AtomicFileWriter writer(path_, 0640);
    ASSERT_TRUE(writer.Create()) << c.name;
    ASSERT_TRUE(writer.Commit("new")) << c.name;
    EXPECT_EQ(ReadFile(path_), "new") << c.name;
    EXPECT_EQ(ModeOf(path_), S_IFREG | 0640) << c.name;
    EXPECT_EQ(ReadFile(outside), "outside") << c.name;
    EXPECT_EQ(ModeOf(outside), S_IFREG | 0666) << c.name;
    if (!c.link) {
      EXPECT_EQ(ReadFile(c.placed), "placed") << c.name;
      EXPECT_EQ(ModeOf(c.placed), S_IFREG | 0666) << c.name;
    }
    std::set<std::string> expected{"target", "outside"};
    if (c.placed != path_) expected.insert("target.tmp");
    EXPECT_EQ(Names(), expected) << c.name;
    std::filesystem::remove(c.placed);
    std::filesystem::remove(path_);
  }
}

// A commit that keeps the current file aside either gives the old content its second name and
// puts the new one at the target, or, when the name cannot be made, changes nothing.
TEST_F(AtomicFileTest, KeepingTheCurrentFileAsideReplacesOnlyOnceItHasItsSecondName) {
  const std::string kept = dir_.File("target.old");
  struct Case {
    const char* name;
    const char* current;  // nullptr: no target
    const char* taken;    // what already has the second name, or nullptr
    int error;
  };
  const Case cases[] = {
      {"kept aside", "old", nullptr, 0},
      {"second name taken", "old", "taken", EEXIST},
      {"no target", nullptr, nullptr, ENOENT},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path_);
    std::filesystem::remove(kept);
    if (c.current != nullptr) WriteFile(path_, c.current);
    if (c.taken != nullptr) WriteFile(kept, c.taken);
    AtomicFileWriter writer(path_, 0600);
    ASSERT_TRUE(writer.Create()) << c.name;
    EXPECT_EQ(writer.Commit("new", kept), c.error == 0) << c.name;
    EXPECT_EQ(writer.error(), c.error) << c.name;
    if (c.error == 0) {
      EXPECT_EQ(ReadFile(path_), "new") << c.name;
      EXPECT_EQ(ReadFile(kept), "old") << c.name;
    } else {
      EXPECT_EQ(ReadFile(path_), c.current != nullptr ? c.current : "") << c.name;
      EXPECT_EQ(ReadFile(kept), c.taken != nullptr ? c.taken : "") << c.name;
    }
    // A failed commit removes the temporary file at once.
    std::set<std::string> expected;
    if (c.current != nullptr) expected.insert("target");
    if (c.current != nullptr || c.taken != nullptr) expected.insert("target.old");
    EXPECT_EQ(Names(), expected) << c.name;
  }
}

// Of two writers that create the same file, the first wins and the second changes nothing.
TEST_F(AtomicFileTest, ACommitThatOnlyCreatesLeavesAFileThatIsThere) {
  AtomicFileWriter first(path_, 0600);
  AtomicFileWriter second(path_, 0644);
  ASSERT_TRUE(first.Create());
  ASSERT_TRUE(second.Create());
  ASSERT_TRUE(first.CommitIfAbsent("first"));
  EXPECT_FALSE(second.CommitIfAbsent("second"));
  EXPECT_EQ(second.error(), EEXIST);
  EXPECT_EQ(ReadFile(path_), "first");
  EXPECT_EQ(ModeOf(path_), S_IFREG | 0600);
  EXPECT_EQ(Names(), std::set<std::string>{"target"});
}

// A writer that never commits leaves no file behind.
TEST_F(AtomicFileTest, AnUncommittedWriterRemovesItsTemporaryFile) {
  {
    AtomicFileWriter writer(path_, 0600);
    ASSERT_TRUE(writer.Create());
    EXPECT_EQ(Names().size(), 1u);
  }
  EXPECT_EQ(Names(), std::set<std::string>{});
}

}  // namespace
}  // namespace qvx

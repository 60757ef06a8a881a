#include "shared/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

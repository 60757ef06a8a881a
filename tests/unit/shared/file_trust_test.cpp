#include "shared/file_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace qvx {
namespace {

using qvx::testing::TempDir;
using qvx::testing::WriteFile;

constexpr const char* kNotOwned =
    " does not belong to the user the server runs as or to root; give it to one of them (chown)";

std::string Writable(const std::string& path) {
  return " is writable by group or others; remove their write permission (chmod go-w " + path + ")";
}

std::string InFolder(const std::string& folder) {
  return " is in the folder " + folder + ", which";
}

// A uid that is neither root nor the user the tests run as.
uid_t OtherUser() { return geteuid() == 65534 ? 65533 : 65534; }

enum class Owner { kSelf, kOther, kRoot };
enum class Verdict { kTrusted, kFileWritable, kFileNotOwned, kFolderWritable, kFolderNotOwned };

// One case: the folder "<case>/folder" and the file "folder/file" in it, with these modes and
// owners; file mode 0 leaves the file out.
struct Case {
  const char* name;
  mode_t folder_mode;
  Owner folder_owner;
  mode_t file_mode;
  Owner file_owner;
  Verdict verdict;
};

std::string Expected(Verdict verdict, const std::string& folder, const std::string& file) {
  switch (verdict) {
    case Verdict::kTrusted:
      return "";
    case Verdict::kFileWritable:
      return Writable(file);
    case Verdict::kFileNotOwned:
      return kNotOwned;
    case Verdict::kFolderWritable:
      return InFolder(folder) + Writable(folder);
    case Verdict::kFolderNotOwned:
      return InFolder(folder) + kNotOwned;
  }
  return "?";
}

class FileTrustTest : public ::testing::Test {
 protected:
  // Gives `path` (or, with `link`, the link itself) to `owner`; false when this process may not.
  static bool Give(const std::string& path, Owner owner, bool link = false) {
    const uid_t uid = owner == Owner::kSelf ? geteuid() : owner == Owner::kRoot ? 0 : OtherUser();
    if (uid == geteuid()) return true;
    return (link ? lchown(path.c_str(), uid, static_cast<gid_t>(-1))
                 : chown(path.c_str(), uid, static_cast<gid_t>(-1))) == 0;
  }

  // Builds the case's folder and file; false when an owner cannot be given.
  bool Build(const Case& c, std::string& folder, std::string& file) {
    const std::string base = dir_.File(c.name);
    folder = base + "/folder";
    file = folder + "/file";
    std::filesystem::create_directories(folder);
    if (c.file_mode != 0) {
      WriteFile(file, "x");
      chmod(file.c_str(), c.file_mode);
      if (!Give(file, c.file_owner)) return false;
    }
    chmod(folder.c_str(), c.folder_mode);
    return Give(folder, c.folder_owner);
  }

  // Whether this process may give a file to another user (root may).
  bool CanGiveFilesAway() {
    const std::string probe = dir_.File("probe");
    WriteFile(probe, "");
    return Give(probe, Owner::kOther);
  }

  void Check(const Case& c) {
    std::string folder, file;
    ASSERT_TRUE(Build(c, folder, file)) << c.name;
    EXPECT_EQ(FileTrustProblem(file), Expected(c.verdict, folder, file)) << c.name;
  }

  TempDir dir_;
};

TEST_F(FileTrustTest, ModesOfTheFileAndItsFolder) {
  const Case cases[] = {
      {"owner only", 0700, Owner::kSelf, 0600, Owner::kSelf, Verdict::kTrusted},
      {"readable by all", 0755, Owner::kSelf, 0644, Owner::kSelf, Verdict::kTrusted},
      {"file group-writable", 0700, Owner::kSelf, 0620, Owner::kSelf, Verdict::kFileWritable},
      {"file world-writable", 0700, Owner::kSelf, 0602, Owner::kSelf, Verdict::kFileWritable},
      {"file writable by all", 0755, Owner::kSelf, 0666, Owner::kSelf, Verdict::kFileWritable},
      {"folder group-writable", 0770, Owner::kSelf, 0600, Owner::kSelf, Verdict::kFolderWritable},
      {"folder world-writable", 0777, Owner::kSelf, 0600, Owner::kSelf, Verdict::kFolderWritable},
      {"missing file in a trusted folder", 0700, Owner::kSelf, 0, Owner::kSelf, Verdict::kTrusted},
      {"missing file in a world-writable folder", 0777, Owner::kSelf, 0, Owner::kSelf,
       Verdict::kFolderWritable},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(FileTrustTest, OwnersOfTheFileAndItsFolder) {
  if (!CanGiveFilesAway()) GTEST_SKIP() << "only root can give files to other users";
  // A sticky folder that others may write is trusted only when it belongs to root, like /tmp.
  const Case cases[] = {
      {"file of root", 0700, Owner::kSelf, 0644, Owner::kRoot, Verdict::kTrusted},
      {"folder of root", 0755, Owner::kRoot, 0600, Owner::kSelf, Verdict::kTrusted},
      {"sticky folder of root", 01777, Owner::kRoot, 0600, Owner::kSelf, Verdict::kTrusted},
      {"file of another user", 0700, Owner::kSelf, 0600, Owner::kOther, Verdict::kFileNotOwned},
      {"folder of another user", 0755, Owner::kOther, 0600, Owner::kSelf, Verdict::kFolderNotOwned},
      {"sticky folder of another user", 01777, Owner::kOther, 0600, Owner::kSelf,
       Verdict::kFolderNotOwned},
      {"file of another user in a sticky folder of root", 01777, Owner::kRoot, 0600, Owner::kOther,
       Verdict::kFileNotOwned},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(FileTrustTest, FoldersAboveAndLinksAreCheckedToo) {
  // A world-writable folder two levels up, and a relative path through it.
  const std::string top = dir_.File("top");
  const std::string file = top + "/middle/file";
  std::filesystem::create_directories(top + "/middle");
  WriteFile(file, "x");
  chmod(top.c_str(), 0777);
  EXPECT_EQ(FileTrustProblem(file), InFolder(top) + Writable(top));
  {
    testing::ScopedWorkingDirectory cwd(top);
    EXPECT_EQ(FileTrustProblem("middle/file"), InFolder(top) + Writable(top));
  }
  chmod(top.c_str(), 0700);
  EXPECT_EQ(FileTrustProblem(file), "");

  // A link from a trusted folder to a file in an untrusted one is judged by the target's path,
  // and a link in an untrusted folder by the folder.
  const std::string open = dir_.File("open");
  std::filesystem::create_directories(open);
  WriteFile(open + "/target", "x");
  chmod(open.c_str(), 0777);
  std::filesystem::create_symlink(open + "/target", dir_.File("link"));
  EXPECT_EQ(FileTrustProblem(dir_.File("link")), InFolder(open) + Writable(open));
  std::filesystem::create_symlink(file, open + "/link");
  EXPECT_EQ(FileTrustProblem(open + "/link"), InFolder(open) + Writable(open));
  // A link to a folder leads the walk through the folder's own path.
  std::filesystem::create_directory_symlink(open, dir_.File("open-link"));
  EXPECT_EQ(FileTrustProblem(dir_.File("open-link/target")), InFolder(open) + Writable(open));

  // A link that another user owns could be replaced by that user in a sticky folder.
  chmod(open.c_str(), 0700);
  EXPECT_EQ(FileTrustProblem(dir_.File("link")), "");
  if (!Give(dir_.File("link"), Owner::kOther, true)) {
    GTEST_SKIP() << "only root can give a link to another user";
  }
  EXPECT_EQ(FileTrustProblem(dir_.File("link")),
            " is reached through the link " + dir_.File("link") + ", which" + kNotOwned);
}

// "trusted/link/../file" opens the file beside the link's target, which is judged, whatever the
// path's text says.
TEST_F(FileTrustTest, AParentFolderAfterALinkIsTheOneTheLinkLeadsTo) {
  struct LinkCase {
    const char* name;
    bool absolute_target;
    mode_t elsewhere_mode;
    mode_t file_mode;
    Verdict verdict;
  };
  const LinkCase cases[] = {
      {"into a group-writable folder", false, 0770, 0600, Verdict::kFolderWritable},
      {"absolute, into a group-writable folder", true, 0770, 0600, Verdict::kFolderWritable},
      {"into a trusted folder", false, 0700, 0600, Verdict::kTrusted},
      {"absolute, into a trusted folder", true, 0700, 0600, Verdict::kTrusted},
      {"to a writable file", false, 0700, 0620, Verdict::kFileWritable},
  };
  for (const LinkCase& c : cases) {
    const std::string base = dir_.File(c.name);
    const std::string elsewhere = base + "/elsewhere";
    std::filesystem::create_directories(base + "/trusted");
    std::filesystem::create_directories(elsewhere + "/sub");
    // The file the path's text names, trusted, and the one the kernel opens.
    WriteFile(base + "/trusted/file", "x");
    chmod((base + "/trusted/file").c_str(), 0600);
    WriteFile(elsewhere + "/file", "x");
    chmod((elsewhere + "/file").c_str(), c.file_mode);
    chmod(elsewhere.c_str(), c.elsewhere_mode);
    std::filesystem::create_directory_symlink(
        c.absolute_target ? elsewhere + "/sub" : "../elsewhere/sub", base + "/trusted/link");
    EXPECT_EQ(FileTrustProblem(base + "/trusted/link/../file"),
              Expected(c.verdict, elsewhere, elsewhere + "/file"))
        << c.name;
  }
}

}  // namespace
}  // namespace qvx

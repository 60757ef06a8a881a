#include "shared/text_sealer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>
#include <string>
#include <thread>

#include "shared/unreadable_file.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

using LoadResult = TextSealer::LoadResult;
using qvx::testing::ReadFile;
using qvx::testing::TempDir;

class TextSealerTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const std::string path_ = dir_.File("keys/store.key");
  std::string error_;
};

TEST_F(TextSealerTest, SealedTextsOpenOnlyUnderTheirKeyAndUnchanged) {
  TextSealer sealer;
  ASSERT_EQ(sealer.Load(path_, true, error_), LoadResult::kCreated) << error_;
  struct stat status;
  ASSERT_EQ(stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.File("keys").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // The length of 23 covers 21 visible characters plus a zero byte and 0xff, so binary content
  // must survive too.
  const std::string plain("4111111111111111=3012\0\xff", 23);
  std::string sealed;
  std::string again;
  ASSERT_TRUE(sealer.Seal(plain, sealed));
  ASSERT_TRUE(sealer.Seal(plain, again));
  EXPECT_EQ(sealed.find("4111"), std::string::npos);
  // A fresh nonce for each seal.
  EXPECT_NE(sealed, again);

  // A second object must find the key on disk, and opening the text proves that it is the same
  // key.
  TextSealer reloaded;
  ASSERT_EQ(reloaded.Load(path_, true, error_), LoadResult::kLoaded) << error_;
  std::string opened;
  ASSERT_TRUE(reloaded.Unseal(sealed, opened));
  EXPECT_EQ(opened, plain);
  // One flipped bit at any position must be noticed, so no part of the sealed text goes unchecked.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string changed = sealed;
    changed[i] ^= 0x01;
    EXPECT_FALSE(reloaded.Unseal(changed, opened)) << i;
  }
  EXPECT_FALSE(reloaded.Unseal(sealed.substr(0, 27), opened));

  TextSealer other;
  ASSERT_EQ(other.Load(dir_.File("other.key"), true, error_), LoadResult::kCreated);
  EXPECT_FALSE(other.Unseal(sealed, opened));
}

TEST_F(TextSealerTest, AKeyFileThatOthersMayReadOrReplaceOrOfAnotherSizeIsRefused) {
  TextSealer sealer;
  EXPECT_EQ(sealer.Load(path_, false, error_), LoadResult::kMissing);
  EXPECT_FALSE(sealer.IsLoaded());
  std::string sealed;
  EXPECT_FALSE(sealer.Seal("text", sealed));

  ASSERT_EQ(sealer.Load(path_, true, error_), LoadResult::kCreated);
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  EXPECT_EQ(sealer.Load(path_, true, error_), LoadResult::kFailed);
  EXPECT_EQ(error_,
            " is readable by group or others; make it readable by its owner only (chmod 600)");
  EXPECT_FALSE(sealer.IsLoaded());

  // Others could replace a key in a folder they may write, and read what is sealed from then on.
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  ASSERT_EQ(chmod(dir_.File("keys").c_str(), 0770), 0);
  EXPECT_EQ(sealer.Load(path_, true, error_), LoadResult::kFailed);
  ASSERT_EQ(chmod(dir_.File("keys").c_str(), 0700), 0);
  EXPECT_EQ(error_, " is in the folder " + dir_.File("keys") +
                        ", which is writable by group or others; remove their write permission "
                        "(chmod go-w " +
                        dir_.File("keys") + ")");

  qvx::testing::WriteFile(path_, "short");
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  EXPECT_EQ(sealer.Load(path_, true, error_), LoadResult::kFailed);
  EXPECT_EQ(error_, " does not hold a key of 32 bytes");
  // A key file is never replaced.
  EXPECT_EQ(ReadFile(path_), "short");

  // A key of another user that the server's user may not read names the fix.
  chmod(dir_.path().c_str(), 0711);
  chmod(dir_.File("keys").c_str(), 0711);
  const auto shown = qvx::testing::RunAsOtherUser([&] {
    TextSealer other;
    std::string error;
    other.Load(path_, true, error);
    return error;
  });
  if (shown) {
    EXPECT_EQ(*shown,
              " cannot be read: Permission denied; it belongs to root with mode 0600, and "
              "the server runs as " +
                  UserName(qvx::testing::kOtherUser) + ": give it to that user (chown " +
                  UserName(qvx::testing::kOtherUser) + " " + path_ + ")");
  }
  EXPECT_EQ(ReadFile(path_), "short");
}

// Two servers that share a key store and make its key at the same moment end with one key: the
// one in the file, under which both seal.
TEST_F(TextSealerTest, TwoMakersAtOnceShareTheKeyInTheFile) {
  for (int round = 0; round < 50; ++round) {
    const std::string path = dir_.File("round" + std::to_string(round) + "/store.key");
    TextSealer sealers[2];
    LoadResult results[2];
    std::string errors[2];
    std::latch start(2);
    std::thread other([&] {
      start.arrive_and_wait();
      results[1] = sealers[1].Load(path, true, errors[1]);
    });
    start.arrive_and_wait();
    results[0] = sealers[0].Load(path, true, errors[0]);
    other.join();
    ASSERT_NE(results[0], LoadResult::kFailed) << errors[0];
    ASSERT_NE(results[1], LoadResult::kFailed) << errors[1];
    EXPECT_NE(results[0] == LoadResult::kCreated, results[1] == LoadResult::kCreated) << round;
    for (int sealer : {0, 1}) {
      std::string sealed;
      std::string opened;
      ASSERT_TRUE(sealers[sealer].Seal("4111111111111111", sealed));
      ASSERT_TRUE(sealers[1 - sealer].Unseal(sealed, opened)) << round << " " << sealer;
      EXPECT_EQ(opened, "4111111111111111");
    }
  }
}

}  // namespace
}  // namespace qvx

/*
 * Checks that an InstanceLock of one name has a single holder, whether the rivals are two objects,
 * two users or two processes, and that a refusal says who or what stands in the way. A refused
 * Acquire() leaves its reason in GetLastErrorText(), and the tests rebuild that text word for word
 * with Holder() and HeldBy(). Either the lock file or the working directory can refuse, so the
 * tests change XDG_RUNTIME_DIR to bring out the one they are after.
 */
#include "console/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "console_test_support.h"
#include "shared/unreadable_file.h"
#include "support/other_user.h"
#include "support/scoped_environment.h"

namespace qvx {
namespace {

using InstanceLockTest = testing::ConsoleTest;

// "process <pid> (<name>)", as a refusal names the holder `pid`.
std::string Holder(pid_t pid) {
  std::string name;
  // The comm file holds the process's name and a newline, which getline drops. The name stays
  // empty once the process is gone, so call this while the holder lives.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::getline(comm, name);
  return "process " + std::to_string(pid) + " (" + name + ")";
}

std::string HeldBy(pid_t pid) { return " is held by " + Holder(pid) + "."; }

TEST_F(InstanceLockTest, LivesInTheRuntimeFolder) {
  EXPECT_EQ(InstanceLock::LockPath("QvxVellmarkTCPIP"),
            std::string(std::getenv("XDG_RUNTIME_DIR")) + "/QvxVellmarkTCPIP.lock");
}

TEST_F(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  // Both objects belong to this process, so the lock has to tell holders apart by object; the
  // refusal then names this process itself.
  InstanceLock first("QvxLockTest");
  InstanceLock second("QvxLockTest");
  ASSERT_TRUE(first.Acquire());
  EXPECT_FALSE(second.Acquire());
  EXPECT_FALSE(second.IsHeld());
  EXPECT_EQ(second.GetLastErrorText(),
            "The lock file " + InstanceLock::LockPath("QvxLockTest") + HeldBy(getpid()));
  first.Release();
  EXPECT_TRUE(second.Acquire());
}

TEST_F(InstanceLockTest, LockFileThatCannotBeOpenedIsNamedWithTheReason) {
  // The folder is never made, so opening the lock file fails and the system's own reason ends the
  // text.
  testing::ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", dir_.File("missing"));
  InstanceLock lock("QvxLockTest");
  EXPECT_FALSE(lock.Acquire());
  EXPECT_EQ(lock.GetLastErrorText(), "The lock file " + dir_.File("missing/QvxLockTest.lock") +
                                         " cannot be locked: No such file or directory.");
}

// A lock file that a server of root's left in a shared folder, as /tmp is without a runtime
// folder, refuses another user's server: the refusal says whose file it is and what to do.
TEST_F(InstanceLockTest, LockFileOfAnotherUserIsNamedWithItsOwnerAndTheFix) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can lock as another user";
  const std::string shared = dir_.File("shared");
  std::filesystem::create_directory(shared);
  // Others may pass through the test's folder but not list it; the shared folder below gets the
  // open, sticky mode of /tmp.
  chmod(dir_.path().c_str(), 0711);
  chmod(shared.c_str(), 01777);
  testing::ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", shared);
  const std::string path = InstanceLock::LockPath("QvxLockTest");
  InstanceLock left("QvxLockTest");
  ASSERT_TRUE(left.Acquire());
  const std::string refused = "The lock file " + path +
                              " cannot be locked: Permission denied. It belongs to root, not to " +
                              UserName(testing::kOtherUser) + ", the user the server runs as, and ";
  const std::string rest =
      " run the server with XDG_RUNTIME_DIR set to a folder of its own, as the service unit does.";
  // Release() leaves the file behind, so the second pass is refused too, by the file's permissions
  // alone, and the advice changes from stopping a server to removing the file.
  for (const bool held : {true, false}) {
    if (!held) left.Release();
    const auto shown = testing::RunAsOtherUser([] {
      InstanceLock lock("QvxLockTest");
      // The marker matches no expected text, so a lock wrongly granted fails the comparison below.
      return lock.Acquire() ? std::string("(acquired)") : lock.GetLastErrorText();
    });
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(*shown,
              refused +
                  (held ? "is held by " + Holder(getpid()) + ": stop that server, or"
                        : "no process holds it: remove the stale file (rm " + path + "), or") +
                  rest);
  }
}

TEST_F(InstanceLockTest, SecondHolderOnTheSameWorkingDirectoryIsRefusedWithoutARuntimeFolder) {
  InstanceLock first("QvxLockTest");
  ASSERT_TRUE(first.Acquire());
  // The second one's environment names no runtime folder, so its lock file is another one.
  testing::ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
  // This lock file lies outside the test's own folders: the process number keeps its name apart
  // from other runs, and the test removes it at the end.
  const std::string name = "QvxLockTest" + std::to_string(getpid());
  InstanceLock second(name);
  EXPECT_FALSE(second.Acquire());
  EXPECT_FALSE(second.IsHeld());
  EXPECT_EQ(second.GetLastErrorText(),
            "The working directory " + std::filesystem::current_path().string() + HeldBy(getpid()));
  first.Release();
  EXPECT_TRUE(second.Acquire());
  second.Release();
  unlink(InstanceLock::LockPath(name).c_str());
}

TEST_F(InstanceLockTest, IsFreedWhenTheHoldingProcessEnds) {
  // The first pipe tells the parent whether the child got the lock; the second keeps the child
  // alive until the parent has seen its own refusal.
  int held_pipe[2];
  int done_pipe[2];
  ASSERT_EQ(pipe(held_pipe), 0);
  ASSERT_EQ(pipe(done_pipe), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstanceLock lock("QvxLockTest");
    char held = lock.Acquire() ? '1' : '0';
    (void)!write(held_pipe[1], &held, 1);
    (void)!read(done_pipe[0], &held, 1);
    _exit(0);  // without releasing the lock
  }
  char held = 0;
  ASSERT_EQ(read(held_pipe[0], &held, 1), 1);
  ASSERT_EQ(held, '1');
  InstanceLock lock("QvxLockTest");
  EXPECT_FALSE(lock.Acquire());
  EXPECT_EQ(lock.GetLastErrorText(),
            "The lock file " + InstanceLock::LockPath("QvxLockTest") + HeldBy(child));
  ASSERT_EQ(write(done_pipe[1], &held, 1), 1);
  int status = 0;
  // The lock is sure to be free only after the child has ended, so the wait must come before the
  // next Acquire().
  waitpid(child, &status, 0);
  EXPECT_TRUE(lock.Acquire());
  for (int fd : {held_pipe[0], held_pipe[1], done_pipe[0], done_pipe[1]}) close(fd);
}

}  // namespace
}  // namespace qvx

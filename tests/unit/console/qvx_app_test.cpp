/*
 * Drives CQVXApp through InitInstance(), the event loop and ExitInstance() inside the test
 * process, and compares the window, the recorded message boxes and the day's log with what the
 * start should leave. InitInstance() makes the window, but the interfaces start later from the
 * event loop, so a test has to process events before it looks for their results. ExitInstance()
 * follows a failed InitInstance() as well, and the log is read after it.
 */
#include "console/qvx_app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QCoreApplication>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "console/main_frame.h"
#include "console/message_box.h"
#include "console/qvx_view.h"
#include "console_test_support.h"
#include "platform/message_pump.h"
#include "shared/merchant_parameters.h"
#include "shared/settings.h"
#include "support/wait_until.h"

namespace qvx {
namespace {

class QVXAppTest : public testing::ConsoleTest {};

TEST_F(QVXAppTest, SecondInstanceIsRefusedWhileTheFirstRunsAndStartsAfterIt) {
  SetParameters({});
  // Holding the lock by itself is enough to stand for a running first instance.
  InstanceLock first(CQVXApp::kInstanceLockName);
  ASSERT_TRUE(first.Acquire());
  {
    CQVXApp second;
    EXPECT_FALSE(second.InitInstance());
    EXPECT_EQ(second.MainFrame(), nullptr);
    EXPECT_EQ(second.ExitInstance(), 0);
  }
  // The refusal names the lock and the process that holds it: this one.
  const std::string held = "The lock file " + InstanceLock::LockPath(CQVXApp::kInstanceLockName) +
                           " is held by process " + std::to_string(getpid()) + " (";
  ASSERT_EQ(Messages().size(), 1u);
  // rfind with position 0 matches at the start of the text alone. The expected part stops at the
  // opening bracket, so the process's name is left open.
  EXPECT_EQ(Messages()[0].rfind(
                "Only one instance of QVX Vellmark TCPIP may be run at a time!\r\n" + held, 0),
            0u)
      << Messages()[0];
  // The log, which may be the running server's, says that a start was refused, and nothing of a
  // shut-down.
  const std::string log = Log();
  EXPECT_NE(
      log.find("A second start (process " + std::to_string(getpid()) + ") was refused: " + held),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("Server Shutdown"), std::string::npos) << log;

  first.Release();
  CQVXApp app;
  ASSERT_TRUE(app.InitInstance());
  ASSERT_NE(app.MainFrame(), nullptr);
  EXPECT_TRUE(app.MainFrame()->isVisible());
  // The count still includes the earlier refusal, so 1 means that this start showed nothing. No
  // events were processed, so the start sequence, which would complain about the default
  // parameters, has not run yet.
  EXPECT_EQ(Messages().size(), 1u);
  app.ExitInstance();
}

TEST_F(QVXAppTest, StartupLineComesFirstAndShutdownLineLast) {
  SetUsableParameters();
  CQVXApp app;
  ASSERT_TRUE(app.InitInstance());
  // Runs the start sequence; with the connection test off it needs no processor.
  QCoreApplication::processEvents();
  EXPECT_TRUE(app.MainFrame()->GetActiveView()->HasClientServer());
  app.MainFrame()->ExitAction()->trigger();
  app.ExitInstance();
  const std::string log = Log();
  const size_t startup = log.find("Server Startup Zentrix XML 5.0 VK 5.10");
  const size_t started = log.find("Interfaces initialized successfully.");
  const size_t stopped = log.find("Interfaces Stopped.");
  const size_t shutdown = log.find("Server Shutdown . . .");
  // npos is the largest size_t, so a missing later line would pass the order checks below;
  // presence is therefore checked first.
  ASSERT_NE(startup, std::string::npos);
  ASSERT_NE(started, std::string::npos);
  ASSERT_NE(stopped, std::string::npos);
  ASSERT_NE(shutdown, std::string::npos);
  EXPECT_LT(startup, started);
  EXPECT_LT(started, stopped);
  EXPECT_LT(stopped, shutdown);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(QVXAppTest, CryptoServiceThatCannotStartEndsStartUpWithoutAWindow) {
  const std::string key_material = CurrentSettings().key_material_file;
  chmod(key_material.c_str(), 0644);
  CQVXApp app;
  EXPECT_FALSE(app.InitInstance());
  // The key material serves the whole test binary, so its mode is put back before a check can end
  // the test.
  chmod(key_material.c_str(), 0600);
  EXPECT_EQ(app.MainFrame(), nullptr);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].rfind("Could Not Start Crypto API \r\nEnsure that 128 bit encryption is "
                                "installed.- FATAL Error!!\r\nKey material file " +
                                    key_material,
                                0),
            0u)
      << Messages()[0];
  EXPECT_NE(Messages()[0].find("chmod 600"), std::string::npos);
  app.ExitInstance();
  EXPECT_NE(Log().find("Server Shutdown . . ."), std::string::npos);
}

TEST_F(QVXAppTest, FailedStartEndsTheProgramWithoutAScreenAndKeepsTheWindowWithOne) {
  const struct {
    bool headless;
    int exit_code;
  } cases[] = {{true, CQVXApp::kStartFailedExitCode}, {false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headless ? "without a screen" : "with a screen");
    AssumeHeadlessForTesting(c.headless);
    SetParameters({});
    // The recorder keeps the messages of both cases, so each case looks only at those after this
    // count.
    const size_t before = Messages().size();
    CQVXApp app;
    ASSERT_TRUE(app.InitInstance());
    // The start sequence runs from the event loop; a headless exit closes the window from it.
    testing::WaitUntil(
        [&] {
          QCoreApplication::processEvents();
          // Without a screen two messages are due, the refusal and the exit text; with one, just
          // the refusal. The first case waits for 2 messages in all, the second, starting from 2,
          // for 3.
          return Messages().size() > before + (c.headless ? 1 : 0);
        },
        std::chrono::seconds(60));
    QCoreApplication::processEvents();
    EXPECT_EQ(app.MainFrame()->isVisible(), !c.headless);
    const std::vector<std::string> messages = Messages();
    const std::vector<std::string> shown(messages.begin() + before, messages.end());
    ASSERT_EQ(shown.size(), c.headless ? 2u : 1u);
    EXPECT_EQ(shown[0].rfind("Configuration not Set! - Use Setup | Merchant Parameters\r\n", 0), 0u)
        << shown[0];
    if (c.headless) {
      EXPECT_EQ(shown[1], CQVXApp::kStartFailedText);
    }
    // Without a screen the program has closed its window by itself; with one it stays open until
    // the user exits, and the exit code is then 0 despite the failed start.
    if (!c.headless) app.MainFrame()->ExitAction()->trigger();
    EXPECT_EQ(app.ExitInstance(), c.exit_code);
  }
  AssumeHeadlessForTesting(std::nullopt);
  const std::string log = Log();
  // The first match comes from the case without a screen, since that one runs first.
  const size_t refused = log.find("Configuration not Set! - Use Setup | Merchant Parameters");
  const size_t exiting = log.find(CQVXApp::kStartFailedText);
  ASSERT_NE(refused, std::string::npos);
  ASSERT_NE(exiting, std::string::npos);
  EXPECT_LT(refused, exiting);
  // The exit runs the stop sequence of File | Exit.
  EXPECT_NE(log.find("Interfaces Stopped.", exiting), std::string::npos);
}

}  // namespace
}  // namespace qvx

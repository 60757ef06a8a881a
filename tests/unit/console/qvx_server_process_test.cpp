// The real qvx-server process, offscreen, between the processor host peer and the terminal peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "console/qvx_app.h"
#include "shared/settings.h"
#include "support/journal_records.h"
#include "support/key_material.h"
#include "support/listener.h"
#include "support/log_and_clock.h"
#include "support/processor_peer.h"
#include "support/reserved_port.h"
#include "support/run_command.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/terminal_peer.h"
#include "support/wait_until.h"

namespace qvx {
namespace {

using qvx::testing::Count;
using qvx::testing::ReadFile;
using qvx::testing::TempDir;
using qvx::testing::WaitUntil;
using qvx::testing::WriteFile;

// Bounds the waits for a server or peer to start or end; a wait returns as soon as its condition
// holds, so a generous limit costs a passing test nothing.
constexpr auto kStartLimit = std::chrono::seconds(60);
// What a child leaves out of its environment to start as over SSH without a display.
const std::vector<std::string> kNoDisplay = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"};

// A child process with its output in a file, without the environment variables `unset`; killed
// when the object goes.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::string& folder, const std::string& output,
        const std::vector<std::string>& unset = {}) {
    // The parent leaves with the child's pid. The child never returns from here: it becomes the
    // program through execv or ends with _exit, which skips the exit handlers and the buffered
    // output it copied from the test.
    pid_ = fork();
    if (pid_ != 0) return;
    // Happens after the fork, so the test's own environment stays as it is; execv hands on what
    // remains.
    for (const std::string& name : unset) unsetenv(name.c_str());
    // Wait() reports 126 when the folder cannot be entered and 127 when the program cannot be run,
    // as a shell does.
    if (chdir(folder.c_str()) != 0) _exit(126);
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard output and standard error share one file, so a test finds a text whichever stream
    // it went to.
    dup2(fd, 1);
    dup2(fd, 2);
    // The pointers lead into the strings of argv, which must stay unchanged until execv; the list
    // has to end with a null pointer. execv searches no PATH, so argv[0] must be a path.
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Reaps the child once it has ended and keeps its status, so a later Wait() returns the exit
  // code without waiting.
  bool Running() {
    if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) != 0) pid_ = -1;
    return pid_ > 0;
  }
  void Signal(int signal) {
    // After reaping, pid_ is -1, and kill with -1 would signal every process the user may reach.
    if (pid_ > 0) kill(pid_, signal);
  }
  // The exit code once the process has ended.
  int Wait() {
    // Blocks until the process ends unless Running() has already reaped it. A process ended by a
    // signal has no exit code and yields -1.
    if (pid_ > 0 && waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // Asks the process to end and blocks, without a limit, until it has. The log is therefore
  // complete on return, and a server's lock and port are free for the next one.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
  }

 private:
  // Positive from the fork until the process is reaped, then -1, which makes Signal() and Stop()
  // do nothing.
  pid_t pid_ = -1;
  int status_ = 0;
};

// Builds a private installation below home_: the runtime folder, the server's working directory,
// the processor peer's folder and the key store. A test writes the settings, through
// StartProcessor() or WriteSettings(), before StartServer(), as the server reads them at its
// start. The log and the reversal store appear in work, where successive servers of one test find
// them again.
class QvxServerProcessTest : public ::testing::Test {
 protected:
  QvxServerProcessTest() {
    for (const char* folder : {"/run", "/work", "/processor", "/keys"}) {
      // No access for group or others: the server ends its start when a folder of its files is
      // writable by them.
      mkdir((home_.path() + folder).c_str(), 0700);
    }
    // Children inherit both variables, and LockPath() in this process follows the first one too.
    setenv("XDG_RUNTIME_DIR", (home_.path() + "/run").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    key_material_ = home_.File("keymaterial.ini");
    testing::WriteKeyMaterialFile(key_material_, "ProcessTestLogin", "ProcessTestDeploy");
    // A restaurant (MERCHANT CATEGORY 1), so that pre-authorizations are taken.
    const std::string text =
        "3;18;M1234567;T42;0;1;N;;N;Y;N;0;1;;18005550199;5;Process Test;1;00;0;";
    std::string storage;
    // The storage is ten lines of up to 50 characters. The 70 characters of text fill the first
    // line and 20 characters of the second; the other eight stay empty. The size check is needed
    // because substr throws when it starts beyond the end, as at 100.
    for (size_t i = 0; i < 500; i += 50)
      storage += (i < text.size() ? text.substr(i, 50) : "") + "\n";
    // Written before a peer or server starts. The control file makes the peer approve requests
    // with PT0001, the code the sale below looks for.
    WriteFile(home_.File("MerchantParameters.dat"), storage);
    WriteFile(home_.File("processor/control"),
              "reply=answer src:00 urc:A auth:PT0001 ref:000777\n");
  }

  std::string LogPath() {
    char name[32];
    const std::time_t now = std::time(nullptr);
    // Month, day and four-digit year in local time, worked out anew at each call.
    std::strftime(name, sizeof name, "QVX%m%d%Y.log", std::localtime(&now));
    return home_.path() + "/work/QUINTOR_LOGS/" + name;
  }

  // Starts the processor peer and writes the settings file; false when the peer did not start.
  bool StartProcessor() {
    processor_ = std::make_unique<Child>(
        std::vector<std::string>{testing::PythonPath(),
                                 testing::SourcePath("tests/peers/processor_host.py"), "--dir",
                                 home_.File("processor")},
        home_.path(), home_.File("processor.out"));
    // ReadFile returns an empty string for a missing file too, so this waits both for the file to
    // appear and for its content. The peer's port is known only then, which is why the settings
    // are written afterwards.
    if (!WaitUntil([&] { return !ReadFile(home_.File("processor/port")).empty(); }, kStartLimit)) {
      return false;
    }
    WriteSettings(std::atoi(ReadFile(home_.File("processor/port")).c_str()));
    return true;
  }

  // The settings file, with the processor at `processor_port` on 127.0.0.1.
  void WriteSettings(int processor_port) {
    // Replaces the file whole, so a test can call this again for another processor; a running
    // server is not told.
    WriteFile(home_.File("server.ini"),
              "[Client]\nPort=" + std::to_string(client_port_.port()) +
                  "\n[Processor]\nPrimaryHost=127.0.0.1\nPrimaryPort=" +
                  std::to_string(processor_port) + "\nCaFile=" + home_.File("processor/ca.pem") +
                  "\n[Storage]\nParameterFile=" + home_.File("MerchantParameters.dat") +
                  "\n[Crypto]\nKeyStore=" + home_.File("keys") +
                  "\nKeyMaterialFile=" + key_material_ + "\n");
  }

  // Started with -platform offscreen, unless `platform_option` is false.
  std::unique_ptr<Child> StartServer(const std::string& output,
                                     const std::vector<std::string>& unset = {},
                                     bool platform_option = true) {
    // The output file is emptied at each start, so a test that runs several servers gives each its
    // own name.
    std::vector<std::string> argv = {QVX_SERVER_BINARY, "--config", home_.File("server.ini")};
    if (platform_option) argv.insert(argv.end(), {"-platform", "offscreen"});
    return std::make_unique<Child>(argv, home_.path() + "/work", home_.File(output), unset);
  }

  // One request of the terminal peer; `succeeded` tells whether it exited with 0.
  std::string Terminal(const std::string& kind_and_options, bool& succeeded) {
    // The shell splits this line, so kind_and_options can carry several arguments separated by
    // blanks.
    const std::string command = testing::PythonPath() + " " +
                                testing::SourcePath("tests/peers/pos_terminal.py") + " --port " +
                                std::to_string(client_port_.port()) + " --key-material " +
                                key_material_ + " " + kind_and_options;
    std::string output;
    succeeded = testing::RunCommand(command, output);
    return output;
  }

  // Declared first, hence destroyed last: the processor peer is stopped before the folder it works
  // in is removed.
  TempDir home_;
  std::string key_material_;
  // Held for the server, which listens on it, so that no other test is handed it meanwhile.
  testing::ReservedPort client_port_;
  // Stays null in the tests that bring their own processor or need none.
  std::unique_ptr<Child> processor_;
};

TEST_F(QvxServerProcessTest, RequestsAreAnsweredASignalStopsItAndASecondInstanceWaitsForTheFirst) {
  ASSERT_TRUE(StartProcessor()) << ReadFile(home_.File("processor.out"));
  // Without a display and without -platform, as a service manager starts it.
  auto server = StartServer("server.out", kNoDisplay, false);
  ASSERT_TRUE(WaitUntil(
      [&] {
        // A server that dies ends the wait at once instead of using up the limit; the check after
        // it tells the two outcomes apart.
        return ReadFile(LogPath()).find("Interfaces initialized successfully.") !=
                   std::string::npos ||
               !server->Running();
      },
      kStartLimit));
  ASSERT_TRUE(server->Running()) << ReadFile(home_.File("server.out"));
  const std::string work = home_.path() + "/work";
  EXPECT_NE(ReadFile(home_.File("server.out"))
                .find("QVXVellmarkIP_Host: settings file " + home_.File("server.ini") +
                      ", working directory " + work + ", log file " + LogPath() + ", client port " +
                      std::to_string(client_port_.port()) +
                      ", no screen (neither DISPLAY nor WAYLAND_DISPLAY): -platform offscreen\n"),
            std::string::npos)
      << ReadFile(home_.File("server.out"));

  bool succeeded = false;
  const std::string answer = Terminal("sale --amount 12.34", succeeded);
  EXPECT_TRUE(succeeded) << answer;
  EXPECT_NE(answer.find("status=Approved"), std::string::npos) << answer;
  EXPECT_NE(answer.find("auth_code=PT0001"), std::string::npos) << answer;
  EXPECT_NE(answer.find("purchase=12.34"), std::string::npos) << answer;
  // The log records that a message went to the processor, with a marker where its content would
  // stand.
  EXPECT_NE(ReadFile(LogPath()).find("SENDING to VellmarkData -> [{Truncated}]"),
            std::string::npos);
  // Each kind is a run of the terminal peer of its own, so the server has to take one connection
  // after another.
  for (const char* kind : {"voidreturn", "preauth", "capture", "debitreturn"}) {
    const std::string other = Terminal(kind, succeeded);
    EXPECT_TRUE(succeeded) << kind << ": " << other;
    EXPECT_NE(other.find("status=Approved"), std::string::npos) << kind << ": " << other;
  }
  // An error answer: the terminal leaves the invoice number out, and exits non-zero.
  const std::string refused = Terminal("sale --omit InvoiceNo", succeeded);
  EXPECT_FALSE(succeeded) << refused;
  EXPECT_NE(refused.find("code=004022"), std::string::npos) << refused;

  // The second one's environment names no runtime folder, but the working directory is the same.
  std::string fallback_lock;
  {
    testing::ScopedEnvironmentVariable none("XDG_RUNTIME_DIR", std::nullopt);
    fallback_lock = InstanceLock::LockPath(CQVXApp::kInstanceLockName);
  }
  // Decides about the clean-up: a lock file that was there before this test is left alone.
  const bool fallback_lock_existed = std::filesystem::exists(fallback_lock);
  // The second start writes to the same log, so only what follows this size counts as its doing.
  const size_t logged_before = ReadFile(LogPath()).size();
  auto second = StartServer("second.out", {"XDG_RUNTIME_DIR"});
  // Taken now, because Wait() sets the stored pid to -1.
  const pid_t second_pid = second->pid();
  EXPECT_EQ(second->Wait(), 1);
  if (!fallback_lock_existed) std::filesystem::remove(fallback_lock);
  const std::string held = "The working directory " + work + " is held by process " +
                           std::to_string(server->pid()) + " (qvx-server).";
  EXPECT_NE(ReadFile(home_.File("second.out"))
                .find("Only one instance of QVX Vellmark TCPIP may be run at a time!\n" + held),
            std::string::npos)
      << ReadFile(home_.File("second.out"));
  // The running server's log gets the refusal, and nothing that reads as if it had stopped.
  const std::string logged = ReadFile(LogPath()).substr(logged_before);
  EXPECT_EQ(Count(logged, "A second start (process " + std::to_string(second_pid) +
                              ") was refused: " + held),
            1u)
      << logged;
  EXPECT_EQ(logged.find("Server Shutdown"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Server Startup"), std::string::npos) << logged;

  // A termination signal closes the server as File | Exit does.
  server->Stop();
  const std::string log = ReadFile(LogPath());
  EXPECT_NE(log.find("Interfaces Stopped."), std::string::npos) << log;
  EXPECT_NE(log.find("Server Shutdown . . ."), std::string::npos) << log;
  // Starts only because the first server let go of its locks. Both runs share the day's log, so
  // the first one's success line is still there and the second occurrence belongs to this run.
  auto third = StartServer("third.out");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Count(ReadFile(LogPath()), "Interfaces initialized successfully.") == 2 ||
               !third->Running();
      },
      kStartLimit));
  EXPECT_TRUE(third->Running()) << ReadFile(home_.File("third.out"));
}

TEST_F(QvxServerProcessTest, ASaleInFlightAtAKillIsReversedAndItsReversalOutlivesAStop) {
  // This peer is used instead of StartProcessor() because the test changes its replies between
  // runs and reads back the requests it received.
  testing::ProcessorPeer processor(home_.File("processor"));
  ASSERT_GT(processor.port(), 0);
  // The processor takes the sale and keeps its answer.
  processor.SetControl({"reply=none"});
  WriteSettings(processor.port());
  auto server = StartServer("server.out");
  // Counts over the whole log, to which all runs append. It refers to the variable server, so it
  // follows the runs assigned to it later, and it also returns true once the server has ended, so
  // that a dead one does not use up the limit.
  auto log_holds = [&](const std::string& line, size_t times) {
    return WaitUntil(
        [&] { return Count(ReadFile(LogPath()), line) >= times || !server->Running(); },
        kStartLimit);
  };
  // Leaves out connections that ended without a request. Every poll reads the full log, so the
  // list is emptied first; when the limit passes, the shorter list is returned and the caller
  // checks its size.
  auto requests = [&](size_t count) {
    std::vector<testing::ProcessorPeer::Received> found;
    WaitUntil([&] {
      found.clear();
      for (const auto& entry : processor.ReceivedLog()) {
        if (entry.request) found.push_back(entry);
      }
      return found.size() >= count;
    });
    return found;
  };
  ASSERT_TRUE(log_holds("Interfaces initialized successfully.", 1));
  ASSERT_TRUE(server->Running()) << ReadFile(home_.File("server.out"));
  // The scripted terminal can send the sale and read the queue notice without waiting for a final
  // answer, which never comes here.
  testing::TerminalPeer terminal(client_port_.port(), key_material_);
  ASSERT_EQ(terminal.LogIn()["code"], "002000");
  ASSERT_EQ(terminal.Command("request sale")["reply"], "ok");
  ASSERT_EQ(terminal.Command("read")["text"].rfind("Queued:", 0), 0u);
  // The kill must come after the processor has received the sale; before that there would be
  // nothing to reverse there.
  ASSERT_EQ(requests(1).size(), 1u);
  // SIGKILL cannot be caught, so no stop sequence runs and the next server depends on what was
  // already on disk.
  server->Signal(SIGKILL);
  // Needed before the next start: the assignment below launches the new process before it destroys
  // the old Child, so the old server must already have given up its locks and port.
  server->Wait();

  // The next run reverses the sale; the processor cuts the reversal's answer off, so another
  // attempt is stored, and the run is stopped.
  processor.SetControl({"reply=close_inside"});
  server = StartServer("second.out");
  ASSERT_TRUE(log_holds("-- because InFlightAtStartUp", 1)) << ReadFile(home_.File("second.out"));
  // The second attempt is announced once the first has failed, so stopping here leaves a reversal
  // waiting in the store.
  ASSERT_TRUE(log_holds("Adding Reversal (Attempt# 2)", 1));
  server->Stop();
  struct stat status;
  ASSERT_EQ(stat((home_.path() + "/work/ReversalStore.dat").c_str(), &status), 0);
  // The store must have survived the stop, readable and writable by its owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // The run after takes the stored reversal up and the processor answers it.
  processor.SetControl({"reply=answer src:00 urc:A"});
  server = StartServer("third.out");
  // The attempt number is left open, both here and in the line about resuming.
  ASSERT_TRUE(log_holds("Completed Reversal (on Attempt# ", 1)) << ReadFile(LogPath());
  const std::string log = ReadFile(LogPath());
  EXPECT_NE(log.find("Resuming Reversal (Attempt# "), std::string::npos) << log;
  EXPECT_EQ(log.find("Giving up"), std::string::npos) << log;

  // The tran code (13 a sale, 30 a reversal) and the trace number of each request.
  const auto received = requests(3);
  // At least the sale, the reversal whose answer was cut off and the one that was answered;
  // further attempts are allowed.
  ASSERT_GE(received.size(), 3u);
  // Counting from 0, bytes 12 and 13 are the tran code and bytes 14 to 19 the trace number.
  const std::string stan = received[0].message.substr(14, 6);
  EXPECT_EQ(received[0].message.substr(12, 2), "13");
  // Whatever follows the sale must be a reversal carrying the sale's trace number, even after two
  // restarts.
  for (size_t i = 1; i < received.size(); ++i) {
    EXPECT_EQ(received[i].message.substr(12, 2), "30") << i;
    EXPECT_EQ(received[i].message.substr(14, 6), stan) << i;
  }
}

TEST_F(QvxServerProcessTest, SignalDuringTheStartSequenceStopsTheServerOnceTheSequenceEnds) {
  // A processor that takes the connection and never answers keeps the start-up connection test
  // waiting.
  testing::Listener listener;
  WriteSettings(listener.port());
  auto server = StartServer("server.out");
  int connection = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // An accepted connection shows that the start sequence has reached its connection test, so
        // the signal sent next falls inside it.
        connection = listener.Accept(0);
        return connection >= 0 || !server->Running();
      },
      kStartLimit));
  ASSERT_GE(connection, 0) << ReadFile(home_.File("server.out"));

  server->Signal(SIGTERM);
  const bool ended = WaitUntil([&] { return !server->Running(); }, kStartLimit);
  // A hung server is killed outright, because the destructor of Child sends SIGTERM and would then
  // wait for it without a limit.
  if (!ended) server->Signal(SIGKILL);
  ASSERT_TRUE(ended) << ReadFile(LogPath());
  // The start failed, and the exit code says so.
  EXPECT_EQ(server->Wait(), CQVXApp::kStartFailedExitCode);
  const std::string log = ReadFile(LogPath());
  // The failed start's own stop sequence, then the one of File | Exit.
  EXPECT_EQ(Count(log, "Interfaces Stopped."), 2u) << log;
  EXPECT_NE(log.find("Server Shutdown . . ."), std::string::npos) << log;
  // Held open until now, so the server's wait could not be cut short by the processor closing the
  // connection.
  close(connection);
}

TEST_F(QvxServerProcessTest, MalformedOrMissingSettingsFileIsShownAndNothingStarts) {
  const struct {
    bool written;
    std::string shown;
  } cases[] = {
      {true, home_.File("server.ini") + ", line 2: key Client.Port"},
      {false,
       "Settings file " + home_.File("server.ini") + " cannot be read: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Clears the file of the case before; otherwise the case of the missing file would find the
    // malformed one.
    std::filesystem::remove(home_.File("server.ini"));
    if (c.written) WriteFile(home_.File("server.ini"), "[Client]\nPort=9000x\n");
    auto server = StartServer("server.out");
    EXPECT_EQ(server->Wait(), 1) << c.shown;
    const std::string shown = ReadFile(home_.File("server.out"));
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    // The settings are refused before the server makes its log folder.
    EXPECT_FALSE(std::filesystem::exists(home_.path() + "/work/QUINTOR_LOGS"));
  }
}

TEST_F(QvxServerProcessTest, FilesThatOthersCouldChangeEndTheStartWithTheirFix) {
  testing::ReservedPort unused;
  WriteSettings(unused.port());
  // The content does not matter: the file has to exist so that its mode can be changed and judged.
  WriteFile(home_.File("processor/ca.pem"), "");
  const std::string keys = home_.File("keys");
  const auto writable = [](const std::string& path) {
    return " is writable by group or others; remove their write permission (chmod go-w " + path +
           ")";
  };
  // Where path is a folder, the text still names the file in it first and then gives the folder as
  // the cause.
  const struct {
    std::string path;  // made writable by all for the case
    std::string file;  // what the text names first: the file and its path
    std::string problem;
  } cases[] = {
      {home_.File("server.ini"), "Settings file " + home_.File("server.ini"),
       writable(home_.File("server.ini"))},
      {home_.path(), "Settings file " + home_.File("server.ini"),
       " is in the folder " + home_.path() + ", which" + writable(home_.path())},
      {home_.File("MerchantParameters.dat"),
       "Parameter storage " + home_.File("MerchantParameters.dat"),
       writable(home_.File("MerchantParameters.dat"))},
      {keys, "Key container " + keys + "/",
       " is in the folder " + keys + ", which" + writable(keys)},
      {key_material_, "Key material file " + key_material_, writable(key_material_)},
      {home_.File("processor/ca.pem"), "CA file " + home_.File("processor/ca.pem"),
       writable(home_.File("processor/ca.pem"))},
  };
  for (const auto& c : cases) {
    struct stat status {};
    ASSERT_EQ(stat(c.path.c_str(), &status), 0) << c.path;
    chmod(c.path.c_str(), 0777);
    auto server = StartServer("server.out");
    EXPECT_EQ(server->Wait(), 1) << c.file;
    // The mask drops the file type and keeps the permission bits: 0100600 becomes 0600. Putting
    // the mode back leaves one path at a time open to others, so the next case cannot fail for
    // this one's reason.
    chmod(c.path.c_str(), status.st_mode & 07777);
    const std::string shown = ReadFile(home_.File("server.out"));
    const size_t named = shown.find(c.file);
    EXPECT_NE(named, std::string::npos) << shown;
    // Searching from the file's name on makes sure that the problem is reported about that file.
    EXPECT_NE(shown.find(c.problem, named), std::string::npos) << shown;
    // Holds for a missing log as well, since ReadFile then returns an empty string.
    EXPECT_EQ(ReadFile(LogPath()).find("Server Startup"), std::string::npos);
  }
}

TEST_F(QvxServerProcessTest, HeadlessStartWithAnUnreachableProcessorExitsWithItsReason) {
  // Bound but not listening, so a connection is refused, and while it is held no other program can
  // be given the port.
  testing::ReservedPort refusing;
  const int processor_port = refusing.port();
  WriteSettings(processor_port);
  auto server = StartServer("server.out");
  const bool ended = WaitUntil([&] { return !server->Running(); }, kStartLimit);
  if (!ended) server->Signal(SIGKILL);
  ASSERT_TRUE(ended) << ReadFile(LogPath());
  EXPECT_EQ(server->Wait(), CQVXApp::kStartFailedExitCode);
  const std::string failure =
      "Failed to Connect to Vellmark! Socket Error Trying to Connect Error 3006 Host 127.0.0.1:" +
      std::to_string(processor_port) + ": Connection refused";
  // The reason has to reach both the output, for whoever started the server, and the log, where
  // the stop sequence follows.
  const std::string shown = ReadFile(home_.File("server.out"));
  EXPECT_NE(shown.find(failure), std::string::npos) << shown;
  const std::string log = ReadFile(LogPath());
  EXPECT_NE(log.find(failure), std::string::npos) << log;
  EXPECT_NE(log.find("Interfaces Stopped."), std::string::npos) << log;
  EXPECT_NE(log.find("Server Shutdown . . ."), std::string::npos) << log;
}

// A reversal store that cannot record would refuse every sale: the start ends with its cause
// and fix, before anything takes terminals, and the store stays as it was.
TEST_F(QvxServerProcessTest, HeadlessStartOnAStoreWhoseKeyIsMissingExitsWithItsText) {
  WriteSettings(client_port_.port());
  const std::string store = home_.path() + "/work/ReversalStore.dat";
  // A journal with its header line and one record, which is the single sealed entry that the
  // expected text counts.
  const std::string content = "qvx journal 3\n" + testing::JournalRecord(testing::JournalPut(
                                                      1, testing::JournalEscaped("Card 1 x\n")));
  WriteFile(store, content);
  // The mode the server gives its own store, so the missing key is what ends the start.
  ASSERT_EQ(chmod(store.c_str(), 0600), 0);
  auto server = StartServer("server.out");
  const bool ended = WaitUntil([&] { return !server->Running(); }, kStartLimit);
  if (!ended) server->Signal(SIGKILL);
  ASSERT_TRUE(ended) << ReadFile(LogPath());
  EXPECT_EQ(server->Wait(), CQVXApp::kStartFailedExitCode);
  const std::string cause = "Reversal store " + store + " holds 1 sealed entries, but its key " +
                            home_.File("keys/ReversalStore.key") +
                            " is missing: they stay in the file, and no transaction that needs a "
                            "record in the store is sent until the key is put back";
  const std::string shown = ReadFile(home_.File("server.out"));
  EXPECT_NE(shown.find(cause), std::string::npos) << shown;
  EXPECT_NE(shown.find("Failed to Start Server Transaction Reversal Thread!"), std::string::npos)
      << shown;
  EXPECT_EQ(ReadFile(LogPath()).find("Interfaces initialized successfully."), std::string::npos);
  // A failed start must neither rewrite the store nor make a new key, as the entry needs the key
  // it was sealed with.
  EXPECT_EQ(ReadFile(store), content);
  EXPECT_FALSE(std::filesystem::exists(home_.File("keys/ReversalStore.key")));
}

TEST_F(QvxServerProcessTest, CommandLineIsAnsweredWithoutADisplay) {
  // --help lists every key of the table that reads the settings file, with its default.
  std::vector<std::string> help = {"usage: ", "packaging/QVXVellmarkIP_Host.ini"};
  // Built from the server's own table, so a new setting is covered without a change here. The
  // leading line break ties the key to the start of a line, and an empty default is expected as
  // "(empty)".
  for (const SettingHelp& key : SettingsHelp()) {
    help.push_back("\n  " + key.key + " = " +
                   (key.default_value.empty() ? "(empty)" : key.default_value) + "\n      " +
                   key.meaning + "\n");
  }
  // A setting that the reader knows but the help leaves out would make the two counts differ.
  EXPECT_EQ(SettingsHelp().size(), SettingsKeys().size());
  // Information requests exit with 0, wrong arguments with 2 and the usage text after the reason.
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    std::vector<std::string> shown;
  } cases[] = {
      {{"--help"}, 0, help},
      {{"--version"}, 0, {"qvx-server VK 5.10\n"}},
      {{"-h"}, 2, {"qvx-server: unknown argument -h\nusage: "}},
      {{"--config"}, 2, {"qvx-server: --config needs the name of the settings file\nusage: "}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {QVX_SERVER_BINARY};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // This test writes no settings file and the child gets no display, so the answer must come
    // before the server needs either.
    Child child(argv, home_.path(), home_.File("info.out"), kNoDisplay);
    EXPECT_EQ(child.Wait(), c.exit_code) << c.arguments[0];
    const std::string shown = ReadFile(home_.File("info.out"));
    for (const std::string& text : c.shown) {
      EXPECT_NE(shown.find(text), std::string::npos) << c.arguments[0] << ": " << text;
    }
  }
}

}  // namespace
}  // namespace qvx

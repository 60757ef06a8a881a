/*
 * Drives the Python terminal peer in two ways: TerminalPeer keeps one process in script mode and
 * trades a command line for a reply line over pipes, while RunTerminal runs it once to its end and
 * collects the output. Both start it through Spawn. ParseReply turns a reply line into a map, and
 * Command reports a peer that is missing, silent or gone as a map of the same form, with the reply
 * "error".
 */
#include "support/terminal_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "support/run_command.h"

extern char** environ;

namespace qvx::testing {
namespace {

constexpr int kReplyWaitMs = 60000;

// Starts the peer with `arguments`; its standard input and output are pipes whose other ends go to
// `to_child` and `from_child` (to_child may be null: then stdin is /dev/null).
pid_t Spawn(const std::vector<std::string>& arguments, int* to_child, int& from_child) {
  int input[2] = {-1, -1};
  int output[2];
  // Close-on-exec keeps these ends out of other children, where a stray copy would hold the pipe
  // open. The dup2 actions below make copies without the flag, so the peer keeps its standard
  // input and output.
  if (pipe2(output, O_CLOEXEC) != 0) return -1;
  if (to_child != nullptr && pipe2(input, O_CLOEXEC) != 0) return -1;

  std::vector<std::string> argv_text = {PythonPath(), SourcePath("tests/peers/pos_terminal.py")};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (to_child != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  pid_t child = -1;
  if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) child = -1;
  posix_spawn_file_actions_destroy(&actions);

  // While this process held the write end, reading from_child would not reach end of file after
  // the peer exits. The remaining ends go to the caller even when the spawn failed, and the caller
  // closes them.
  close(output[1]);
  from_child = output[0];
  if (to_child != nullptr) {
    close(input[0]);
    *to_child = input[1];
  }
  return child;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Decodes only when two characters follow: "a%20b" becomes "a b", while a "%" or "%4" at the
    // end is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// The line "ok text=a%20b last" gives reply "ok", text "a b" and last "". Splitting at blanks
// comes before decoding, so an encoded blank stays inside its value.
PeerReply ParseReply(const std::string& line) {
  PeerReply reply;
  size_t start = 0;
  bool first = true;
  // The "<=" gives an empty line one pass, which sets "reply" to an empty text; a start of size +
  // 1 ends the loop.
  while (start <= line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    std::string word = line.substr(start, end - start);
    if (first) {
      reply["reply"] = word;
      first = false;
    } else if (!word.empty()) {
      size_t equals = word.find('=');
      if (equals == std::string::npos) {
        reply[word] = "";
      } else {
        reply[word.substr(0, equals)] = PercentDecode(word.substr(equals + 1));
      }
    }
    start = end + 1;
  }
  return reply;
}

TerminalPeer::TerminalPeer(int port, const std::string& key_material_file) {
  child_ = Spawn({"--port", std::to_string(port), "--key-material", key_material_file, "script"},
                 &to_child_, from_child_);
}

TerminalPeer::~TerminalPeer() {
  if (to_child_ >= 0) {
    static const char kQuit[] = "quit\n";
    ssize_t ignored = write(to_child_, kQuit, sizeof kQuit - 1);
    (void)ignored;
    close(to_child_);
  }
  if (from_child_ >= 0) close(from_child_);
  // Blocks until the peer has exited, so no zombie process is left behind.
  if (child_ > 0) waitpid(child_, nullptr, 0);
}

PeerReply TerminalPeer::Command(const std::string& line) {
  if (child_ <= 0) return {{"reply", "error"}, {"why", "peer not started"}};
  std::string sent = line + "\n";
  if (write(to_child_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) {
    return {{"reply", "error"}, {"why", "peer gone"}};
  }
  for (;;) {
    // Looks at the kept bytes before polling, since an earlier read may have brought this reply
    // already. What follows the line end stays in pending_ for the next call.
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string reply = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return ParseReply(reply);
    }
    pollfd readable{from_child_, POLLIN, 0};
    // The limit of 60000 ms applies to each wait for more bytes, not to the reply as a whole.
    if (poll(&readable, 1, kReplyWaitMs) != 1) return {{"reply", "error"}, {"why", "no reply"}};
    char chunk[4096];
    ssize_t got = read(from_child_, chunk, sizeof chunk);
    if (got <= 0) return {{"reply", "error"}, {"why", "peer ended"}};
    pending_.append(chunk, static_cast<size_t>(got));
  }
}

PeerReply TerminalPeer::LogIn() {
  const std::pair<const char*, const char*> steps[] = {
      {"connect", "ok"}, {"greeting", "greeting"}, {"login", "ok"}};
  for (const auto& [command, expected] : steps) {
    PeerReply reply = Command(command);
    // Returns the first unexpected reply as it is, so the caller sees which answer stopped the
    // login. After a full login the result is the reply to "read".
    if (reply["reply"] != expected) return reply;
  }
  return Command("read");
}

std::string RunTerminal(const std::vector<std::string>& arguments, int& status) {
  int from_child = -1;
  pid_t child = Spawn(arguments, nullptr, from_child);
  std::string output;
  char chunk[4096];
  // Reads to end of file before waiting for the exit: a peer whose output filled the pipe would
  // block, and waiting first would then never end.
  for (ssize_t got; (got = read(from_child, chunk, sizeof chunk)) > 0;) output.append(chunk, got);
  close(from_child);
  // Stays -1 when the peer did not start or was ended by a signal, which tells both apart from
  // exit codes 0 to 255.
  status = -1;
  int wait_status = 0;
  if (child > 0 && waitpid(child, &wait_status, 0) == child && WIFEXITED(wait_status)) {
    status = WEXITSTATUS(wait_status);
  }
  return output;
}

}  // namespace qvx::testing

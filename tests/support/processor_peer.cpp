#include "support/processor_peer.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/hex.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

extern char** environ;

namespace qvx::testing {
ProcessorPeer::ProcessorPeer(const std::string& folder) : folder_(folder) {
  mkdir(folder_.c_str(), 0700);
  std::string python = PythonPath();
  std::string script = SourcePath("tests/peers/processor_host.py");
  std::vector<std::string> args = {python, script, "--dir", folder_};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return;
  }
  bool ended = false;
  WaitUntil([&] {
    port_ = std::atoi(ReadFile(folder_ + "/port").c_str());
    int status = 0;
    ended = port_ == 0 && waitpid(pid_, &status, WNOHANG) == pid_;
    return port_ != 0 || ended;
  });
  if (ended) pid_ = -1;
}

ProcessorPeer::~ProcessorPeer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

void ProcessorPeer::SetControl(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  std::string temporary = folder_ + "/control.tmp";
  WriteFile(temporary, text);
  std::rename(temporary.c_str(), (folder_ + "/control").c_str());
}

std::vector<ProcessorPeer::Received> ProcessorPeer::ReceivedLog() const {
  std::vector<Received> log;
  std::istringstream lines(ReadFile(folder_ + "/received.log"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    Received entry;
    words >> word;
    entry.request = word == "request";
    while (words >> word) {
      size_t equals = word.find('=');
      std::string key = word.substr(0, equals);
      std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
      if (key == "reused") entry.resumed = value == "1";
      if (key == "length_ok") entry.length_ok = value == "1";
      if (key == "notified") entry.notified = value == "1";
      if (key == "header") entry.header = FromHex(value);
      if (key == "message") entry.message = FromHex(value);
    }
    log.push_back(entry);
  }
  return log;
}

std::vector<ProcessorPeer::Received> ProcessorPeer::WaitForReceived(size_t count) const {
  std::vector<Received> log;
  WaitUntil([&] {
    log = ReceivedLog();
    return log.size() >= count;
  });
  return log;
}

}  // namespace qvx::testing

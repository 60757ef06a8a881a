/*
 * Runs a Python peer as a child process and talks to it through files in its folder. The
 * constructor spawns it and polls for the port file, SetControl hands it instructions, and
 * LogEntries parses its log afresh on each call. A port_ of 0 marks a failed start, and pid_ is
 * positive only while there is a child for the destructor to stop.
 */
#include "support/peer_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

extern char** environ;

namespace qvx::testing {

PeerProcess::PeerProcess(const std::string& script, const std::string& folder,
                         const std::vector<std::string>& arguments)
    : folder_(folder) {
  mkdir(folder_.c_str(), 0700);
  std::string python = PythonPath();
  std::vector<std::string> args = {python, SourcePath(script), "--dir", folder_};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of `args`, which must therefore stay unchanged until the
  // spawn.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return;
  }
  bool ended = false;
  WaitUntil([&] {
    // A missing or empty file reads as 0, which stands for "not listening yet". Only then is the
    // child checked, so a peer that died early ends the wait at once.
    port_ = std::atoi(ReadFile(folder_ + "/port").c_str());
    int status = 0;
    ended = port_ == 0 && waitpid(pid_, &status, WNOHANG) == pid_;
    return port_ != 0 || ended;
  });
  // The waitpid above has already reaped the child. Its number may be given to another process,
  // which the destructor must not signal.
  if (ended) pid_ = -1;
}

PeerProcess::~PeerProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

void PeerProcess::SetControl(const std::vector<std::string>& lines) const {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  // Renaming puts the new file in place in one step, so the peer reads either the old instructions
  // or the new ones, not half a file.
  std::string temporary = folder_ + "/control.tmp";
  WriteFile(temporary, text);
  std::rename(temporary.c_str(), (folder_ + "/control").c_str());
}

std::vector<PeerLogEntry> PeerProcess::LogEntries() const {
  std::vector<PeerLogEntry> entries;
  std::string text = ReadFile(folder_ + "/received.log");
  // A last line without its line end is still being written.
  text.erase(text.find_last_of('\n') + 1);
  std::istringstream log(text);
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream words(line);
    PeerLogEntry entry;
    words >> entry.kind;
    std::string word;
    while (words >> word) {
      // A line "request step=answer late" gives the kind "request", the field step with "answer",
      // and the word "late".
      const size_t equals = word.find('=');
      if (equals == std::string::npos) {
        entry.words.push_back(word);
      } else {
        entry.fields[word.substr(0, equals)] = word.substr(equals + 1);
      }
    }
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace qvx::testing

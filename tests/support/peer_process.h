// PeerProcess: one Python test peer of tests/peers running for one test in a folder of its own:
// started with "--dir FOLDER" and further arguments, it writes the file "port" once it listens,
// takes its instructions from the file "control" and logs what it saw, a line an event, in
// "received.log". One test thread uses an object.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/wait_until.h"

namespace qvx::testing {

// One line of a peer's log: its first word, the later words of the form key=value, and the later
// words without '='.
struct PeerLogEntry {
  std::string kind;
  std::map<std::string, std::string> fields;
  std::vector<std::string> words;

  // The value of field `key`, or an empty text.
  std::string Field(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
  }
};

class PeerProcess {
 public:
  // Starts `script` (relative to the source root) for `folder`, made when missing, and waits for
  // its port.
  PeerProcess(const std::string& script, const std::string& folder,
              const std::vector<std::string>& arguments = {});
  // Ends the peer.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // 0 when the peer did not start.
  int port() const { return port_; }
  const std::string& folder() const { return folder_; }

  // Replaces the control file whole.
  void SetControl(const std::vector<std::string>& lines) const;
  // The whole lines of the log so far, taken apart.
  std::vector<PeerLogEntry> LogEntries() const;

 private:
  std::string folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The entries of `kind` in the log that `read_log` gives, once there are `count` of them (or after
// 20 s). An entry has a `kind` text.
template <typename ReadLog>
auto WaitForKind(const ReadLog& read_log, const std::string& kind, size_t count) {
  decltype(read_log()) entries;
  WaitUntil([&] {
    entries.clear();
    for (const auto& entry : read_log()) {
      if (entry.kind == kind) entries.push_back(entry);
    }
    return entries.size() >= count;
  });
  return entries;
}

}  // namespace qvx::testing

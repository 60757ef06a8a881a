// The POS terminal peer of tests/peers (pos_terminal.py) run as a child process. In its scripted
// mode the test sends it one command line at a time and reads back one reply line of key=value
// fields. One test thread drives one peer; not thread-safe.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace qvx::testing {

// The fields of one reply line; "reply" holds its first word ("ok", "frame", "closed", ...).
using PeerReply = std::map<std::string, std::string>;

class TerminalPeer {
 public:
  // Starts `pos_terminal.py --port <port> --key-material <file> script`.
  TerminalPeer(int port, const std::string& key_material_file);
  // Ends the script and waits for the child.
  ~TerminalPeer();
  TerminalPeer(const TerminalPeer&) = delete;
  TerminalPeer& operator=(const TerminalPeer&) = delete;

  // Sends `line` and returns the reply; {"reply": "error", ...} when the peer gave none within a
  // minute.
  PeerReply Command(const std::string& line);
  // Connects, takes the greeting and logs in. Returns the server's answer to the login, or the
  // reply of the step that failed before it (which has no "code").
  PeerReply LogIn();

 private:
  pid_t child_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;  // read from the child, not yet a whole line
};

// Runs pos_terminal.py with `arguments` to its end and returns its standard output; `status` is
// its exit status (-1 when it could not run).
std::string RunTerminal(const std::vector<std::string>& arguments, int& status);

// Splits a reply line: the first word, then blank-separated key=value fields whose values are
// percent-encoded.
PeerReply ParseReply(const std::string& line);

}  // namespace qvx::testing

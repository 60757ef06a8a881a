// ProcessorPeer: the processor host test peer (tests/peers/processor_host.py) running for one
// test in a folder of its own: its port, its CA file, the control file that steers its replies
// and faults, and the log of what it received. One test thread uses an object.
#pragma once

#include <string>
#include <vector>

#include "support/peer_process.h"

namespace qvx::testing {

class ProcessorPeer {
 public:
  // One line of the peer's log: a request or a connection that ended without one.
  struct Received {
    bool request = false;
    bool resumed = false;    // the TLS session was resumed
    bool length_ok = false;  // the first two bytes held the total length
    bool notified = false;   // without a request: the client sent its close notification
    std::string header;      // the 32 header bytes
    std::string message;     // the bytes after the header
    std::string step;        // the reply step it took, its blanks as commas: "answer,src:00"
  };

  // Starts the peer in `folder` (made when missing; the peer fills it with its certificates) and
  // waits for its port.
  explicit ProcessorPeer(const std::string& folder);

  // 0 when the peer did not start.
  int port() const { return process_.port(); }
  // The CA that issued the peer's trusted certificates.
  std::string ca_file() const { return process_.folder() + "/ca.pem"; }

  // Replaces the control file whole ("cert=expired", "reply=answer src:00 urc:A", ...).
  void SetControl(const std::vector<std::string>& lines) { process_.SetControl(lines); }
  // What the peer has logged so far.
  std::vector<Received> ReceivedLog() const;
  // Waits up to 20 s until the log holds at least `count` lines, then returns it.
  std::vector<Received> WaitForReceived(size_t count) const;

 private:
  PeerProcess process_;
};

}  // namespace qvx::testing

// DialPeer: the modem and dial-up processor test peer (tests/peers/dial_host.py) running for one
// test in a folder of its own, and what points the dial backup at it: Dial.DevicePattern at its
// line (COM port 1) and the COM port's device on its line channel. One test thread uses an object.
#pragma once

#include <string>
#include <vector>

#include "shared/settings.h"
#include "support/peer_process.h"

namespace qvx::testing {

class DialPeer {
 public:
  // One line of the peer's log.
  struct Received {
    std::string kind;     // "command", "escape", "dtr", "hangup", "frame", "ack" or "nak"
    std::string detail;   // dtr: "on"/"off"; hangup: "dtr"/"command"
    std::string message;  // command: its text; frame: the message between STX and ETX
    bool lrc_ok = false;  // frame: its LRC was right
  };

  // Starts the peer in `folder` and points the COM port at it until the object goes.
  explicit DialPeer(const std::string& folder);
  ~DialPeer();
  DialPeer(const DialPeer&) = delete;
  DialPeer& operator=(const DialPeer&) = delete;

  // Points the COM port at the peer (again, after the settings were replaced).
  void PointComPort();

  // The COM port whose device is the peer's line; 0 when the peer did not start.
  int port() const { return process_.port(); }

  // Replaces the control file whole ("dial=busy", "reply=answer src:00 urc:A", ...).
  void SetControl(const std::vector<std::string>& lines) { process_.SetControl(lines); }
  std::vector<Received> ReceivedLog() const;
  // The log's entries of one kind, once there are at least `count` (or after 20 s).
  std::vector<Received> WaitFor(const std::string& kind, size_t count) const;

 private:
  PeerProcess process_;
  Settings saved_settings_;
};

}  // namespace qvx::testing

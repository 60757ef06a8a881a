// DeploymentPeer: the deployment service test peer (tests/peers/deployment_service.py) running
// for one test in a folder of its own, with the key material file whose deployment key it uses;
// and the settings that point the download at it. One test thread uses an object.
#pragma once

#include <string>
#include <vector>

#include "support/peer_process.h"

namespace qvx::testing {

// The identifiers UseDeploymentPeer installs.
inline constexpr const char* kTestDeviceId = "QVX-TEST-DEVICE-7";
inline constexpr const char* kTestMachineId = "0123456789abcdef0123456789abcdef";

class DeploymentPeer {
 public:
  // One line of the peer's log.
  struct Received {
    std::string kind;        // "connection", "request", "status" or "no_request"
    bool ok = false;         // request: every check held
    std::string problems;    // request: the checks that failed, "-" for none
    std::string device_id;   // request: DEVID
    std::string machine_id;  // request: MACHINE_ID
    std::string text;        // status: the message
  };

  DeploymentPeer(const std::string& folder, const std::string& key_material_file);

  // 0 when the peer did not start.
  int port() const { return process_.port(); }
  // The CA that issued the peer's trusted certificates.
  std::string ca_file() const { return process_.folder() + "/ca.pem"; }

  // Replaces the control file whole ("mode=error510", "param.1=M1", ...).
  void SetControl(const std::vector<std::string>& lines) { process_.SetControl(lines); }
  std::vector<Received> ReceivedLog() const;
  // The entries of `kind` once there are `count` of them (or after 20 s).
  std::vector<Received> WaitFor(const std::string& kind, size_t count) const;

 private:
  PeerProcess process_;
};

// Installs the current settings with the deployment endpoints at `primary_host` and
// `secondary_host` on the peer's port, the test identifiers, and `ca_file` as Processor.CaFile.
void UseDeploymentPeer(const DeploymentPeer& peer, const std::string& primary_host,
                       const std::string& secondary_host, const std::string& ca_file);

}  // namespace qvx::testing

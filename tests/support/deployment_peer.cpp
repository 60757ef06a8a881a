/*
 * Turns the log of the deployment peer process into typed entries and points the process-wide
 * settings at that peer. ReceivedLog parses the whole log on each call, and WaitFor waits on that
 * same reading. UseDeploymentPeer needs a peer that has started, since it copies the peer's port
 * into the settings.
 */
#include "support/deployment_peer.h"

#include "shared/settings.h"
#include "support/hex.h"
#include "support/wait_until.h"

namespace qvx::testing {

DeploymentPeer::DeploymentPeer(const std::string& folder, const std::string& key_material_file)
    : process_("tests/peers/deployment_service.py", folder, {"--key-material", key_material_file}) {
}

std::vector<DeploymentPeer::Received> DeploymentPeer::ReceivedLog() const {
  std::vector<Received> log;
  for (const PeerLogEntry& line : process_.LogEntries()) {
    Received entry;
    entry.kind = line.kind;
    // Any text other than "1" reads as false.
    entry.ok = line.Field("ok") == "1";
    entry.problems = line.Field("problems");
    entry.device_id = FromHex(line.Field("devid"));
    entry.machine_id = FromHex(line.Field("machine_id"));
    entry.text = FromHex(line.Field("text"));
    log.push_back(entry);
  }
  return log;
}

std::vector<DeploymentPeer::Received> DeploymentPeer::WaitFor(const std::string& kind,
                                                              size_t count) const {
  // The lambda parses the log afresh each time it is called, so entries written during the wait
  // are seen.
  return WaitForKind([this] { return ReceivedLog(); }, kind, count);
}

void UseDeploymentPeer(const DeploymentPeer& peer, const std::string& primary_host,
                       const std::string& secondary_host, const std::string& ca_file) {
  // Fields not set below keep their current values. Nothing here restores the earlier settings, so
  // a test that needs them back must save them first.
  Settings settings = CurrentSettings();
  settings.deployment_primary_host = primary_host;
  settings.deployment_secondary_host = secondary_host;
  settings.deployment_port = peer.port();
  settings.deployment_device_id = kTestDeviceId;
  settings.deployment_machine_id = kTestMachineId;
  settings.processor_ca_file = ca_file;
  InstallSettings(settings);
}

}  // namespace qvx::testing

#include "support/deployment_peer.h"

#include <sstream>

#include "shared/settings.h"
#include "support/hex.h"
#include "support/wait_until.h"

namespace qvx::testing {

DeploymentPeer::DeploymentPeer(const std::string& folder, const std::string& key_material_file)
    : process_("tests/peers/deployment_service.py", folder, {"--key-material", key_material_file}) {
}

std::vector<DeploymentPeer::Received> DeploymentPeer::ReceivedLog() const {
  std::vector<Received> log;
  for (const std::string& line : process_.LogLines()) {
    std::istringstream words(line);
    Received entry;
    words >> entry.kind;
    std::string word;
    while (words >> word) {
      const size_t equals = word.find('=');
      const std::string key = word.substr(0, equals);
      const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
      if (key == "ok") entry.ok = value == "1";
      if (key == "problems") entry.problems = value;
      if (key == "devid") entry.device_id = FromHex(value);
      if (key == "machine_id") entry.machine_id = FromHex(value);
      if (key == "text") entry.text = FromHex(value);
    }
    log.push_back(entry);
  }
  return log;
}

std::vector<DeploymentPeer::Received> DeploymentPeer::WaitFor(const std::string& kind,
                                                              size_t count) const {
  return WaitForKind([this] { return ReceivedLog(); }, kind, count);
}

void UseDeploymentPeer(const DeploymentPeer& peer, const std::string& primary_host,
                       const std::string& secondary_host, const std::string& ca_file) {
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

/*
 * Installs settings that lead the processor link to a host on localhost. The overload for a peer
 * passes its port and CA file to the other one, which builds on the default settings and leaves
 * the endpoints to UseProcessorEndpoints.
 */
#include "support/processor_settings.h"

#include "link/host_endpoints.h"
#include "shared/settings.h"

namespace qvx::testing {

void UseProcessorEndpoints(int primary_port, int secondary_port) {
  Settings settings = CurrentSettings();
  settings.processor_primary_host = "localhost";
  settings.processor_primary_port = primary_port;
  settings.processor_secondary_host = "localhost";
  settings.processor_secondary_port = secondary_port;
  InstallSettings(settings);
  // Comes after the install, so the endpoints start again with the new settings in place.
  GetHostEndpoints().Reset();
}

void InstallServerSettings(const ProcessorPeer& peer, const std::string& key_store,
                           const std::string& key_material_file) {
  InstallServerSettings(peer.port(), peer.ca_file(), key_store, key_material_file);
}

void InstallServerSettings(int processor_port, const std::string& ca_file,
                           const std::string& key_store, const std::string& key_material_file) {
  Settings settings = DefaultSettings();
  settings.client_port = 0;
  settings.processor_ca_file = ca_file;
  settings.key_store = key_store;
  settings.key_material_file = key_material_file;
  // Must come first: UseProcessorEndpoints builds on the current settings, and installing these
  // afterwards would overwrite its endpoints.
  InstallSettings(settings);
  UseProcessorEndpoints(processor_port, processor_port);
}

}  // namespace qvx::testing

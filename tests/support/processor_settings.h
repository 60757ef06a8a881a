// Settings that point the processor link at a ProcessorPeer: its endpoints, or the whole
// installation of a server in front of the peer. Call from the test thread only.
#pragma once

#include <string>

#include "support/processor_peer.h"

namespace qvx::testing {

// Installs the current settings with both processor endpoints at localhost on these ports; the
// host endpoints start again from the primary.
void UseProcessorEndpoints(int primary_port, int secondary_port);

// Installs the default settings of a server in front of `peer`: the client port left to the
// system, both processor endpoints at the peer, the peer's CA trusted, and the key store and
// key material file given.
void InstallServerSettings(const ProcessorPeer& peer, const std::string& key_store,
                           const std::string& key_material_file);
// The same for a processor at localhost:`processor_port` whose CA is in `ca_file`.
void InstallServerSettings(int processor_port, const std::string& ca_file,
                           const std::string& key_store, const std::string& key_material_file);

}  // namespace qvx::testing

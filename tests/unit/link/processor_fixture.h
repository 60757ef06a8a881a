// A fixture for tests that talk to the processor host peer: a scratch working directory with a
// log folder and the key store, the peer in it, the process-wide security provider started,
// VERIFY SSL CERTIFICATE on and the peer's CA as Processor.CaFile.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "link/host_tls_client.h"
#include "link/sspi_provider.h"
#include "shared/logger.h"
#include "shared/merchant_parameters.h"
#include "shared/settings.h"
#include "support/key_store.h"
#include "support/live_parameters.h"
#include "support/log_and_clock.h"
#include "support/processor_peer.h"
#include "support/temp_dir.h"

namespace qvx::testing {

class ProcessorFixture : public ::testing::Test {
 protected:
  ProcessorFixture() : cwd_(dir_.path()), peer_(dir_.File("peer")) { MakeLogFolder(); }

  void SetUp() override {
    ASSERT_GT(peer_.port(), 0) << "the processor host peer did not start";
    SetLiveParameters({{kParamVerifySslCertificate, "Y"}});
    saved_settings_ = CurrentSettings();
    UseCaFile(peer_.ca_file());
    ASSERT_TRUE(provider_.Start());
  }

  void TearDown() override {
    HostTlsClient::SetReplyBudgetForTesting(0);
    provider_.Unload();
    InstallSettings(saved_settings_);
    GetLogger().FlushForTesting();
  }

  static void UseCaFile(const std::string& path) {
    Settings settings = CurrentSettings();
    settings.processor_ca_file = path;
    InstallSettings(settings);
  }

  // Today's log as written so far.
  static std::string LogText() { return FlushedLog(); }

  TempDir dir_;
  ScopedWorkingDirectory cwd_;
  ScopedKeyStore key_store_{dir_.File("keys")};
  ProcessorPeer peer_;
  SspiProvider& provider_ = GetSspiProvider();
  Settings saved_settings_;
};

}  // namespace qvx::testing

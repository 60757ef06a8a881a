/*
 * Checks how HostEndpoints chooses between the primary and secondary processor address. The
 * addresses come from the global settings, so a test installs them before it builds the object;
 * later changes are taken up by Reset. Callers report the endpoint that failed them, and the
 * active one changes only if it is the one reported.
 */
#include "link/host_endpoints.h"

#include <gtest/gtest.h>

#include "shared/settings.h"

namespace qvx {
namespace {

class HostEndpointsTest : public ::testing::Test {
 protected:
  // Settings are global to the process, so they are saved here and put back after the test.
  void SetUp() override { saved_ = CurrentSettings(); }
  void TearDown() override { InstallSettings(saved_); }

  static void InstallEndpoints(const std::string& primary, int primary_port,
                               const std::string& secondary, int secondary_port) {
    Settings settings = CurrentSettings();
    settings.processor_primary_host = primary;
    settings.processor_primary_port = primary_port;
    settings.processor_secondary_host = secondary;
    settings.processor_secondary_port = secondary_port;
    InstallSettings(settings);
  }

  static void ExpectEndpoint(const HostEndpoint& endpoint, const std::string& host,
                             const std::string& port) {
    EXPECT_EQ(endpoint.GetHost(), host);
    // The settings hold ports as numbers, but an endpoint gives its port as text.
    EXPECT_EQ(endpoint.GetPort(), port);
  }

 private:
  Settings saved_;
};

TEST_F(HostEndpointsTest, DefaultsAreTheGatewayOnPort54411WithThePrimaryActive) {
  InstallSettings(DefaultSettings());
  HostEndpoints endpoints;
  HostEndpoint current = endpoints.GetCurrent();
  ExpectEndpoint(current, DefaultSettings().processor_primary_host, "54411");
  // Both entries are equal, so a failure switches to an entry naming the same endpoint.
  ExpectEndpoint(endpoints.ReportFailure(current), current.GetHost(), "54411");
}

TEST_F(HostEndpointsTest, FailureOfTheActiveEndpointSwitchesToTheOther) {
  InstallEndpoints("alpha.test", 1001, "beta.test", 1002);
  HostEndpoints endpoints;
  HostEndpoint primary = endpoints.GetCurrent();
  ExpectEndpoint(primary, "alpha.test", "1001");
  // ReportFailure returns the endpoint that is active afterwards, so a caller can go on with the
  // result.
  ExpectEndpoint(endpoints.ReportFailure(primary), "beta.test", "1002");
  ExpectEndpoint(endpoints.GetCurrent(), "beta.test", "1002");
  // A failure of the secondary leads back to the primary; there is no end to the switching.
  ExpectEndpoint(endpoints.ReportFailure(endpoints.GetCurrent()), "alpha.test", "1001");
}

TEST_F(HostEndpointsTest, ReportsAboutAnEndpointThatIsNotActiveChangeNothing) {
  InstallEndpoints("alpha.test", 1001, "beta.test", 1002);
  HostEndpoints endpoints;
  HostEndpoint primary = endpoints.GetCurrent();
  // Two workers that both failed on the primary leave the secondary active.
  endpoints.ReportFailure(primary);
  // The second report still names alpha, which is no longer active. Without that comparison it
  // would switch back to the endpoint that has just failed.
  ExpectEndpoint(endpoints.ReportFailure(primary), "beta.test", "1002");
  // Host and port must both match.
  ExpectEndpoint(endpoints.ReportFailure(HostEndpoint("beta.test", "1001")), "beta.test", "1002");
  ExpectEndpoint(endpoints.ReportFailure(HostEndpoint("other.test", "1")), "beta.test", "1002");
}

TEST_F(HostEndpointsTest, ResetMakesThePrimaryActiveWithTheCurrentSettings) {
  InstallEndpoints("alpha.test", 1001, "beta.test", 1002);
  HostEndpoints endpoints;
  endpoints.ReportFailure(endpoints.GetCurrent());
  // Installed while the secondary is active: getting gamma rather than delta or alpha shows that
  // Reset both returns to the primary and reads the settings again.
  InstallEndpoints("gamma.test", 2001, "delta.test", 2002);
  endpoints.Reset();
  ExpectEndpoint(endpoints.GetCurrent(), "gamma.test", "2001");
}

}  // namespace
}  // namespace qvx

// The endpoints of the processor's IP gateway: a primary and a secondary, one of them active.
// A failed connection to the active endpoint makes the other one active for the next
// transaction. The host names and ports come from the settings Processor.*. Thread-safe: every
// operation holds the one lock and hands out copies.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace qvx {

class HostEndpoint {
 public:
  HostEndpoint() = default;
  HostEndpoint(std::string host, std::string port)
      : host_(std::move(host)), port_(std::move(port)) {}

  std::string GetHost() const { return host_; }
  // The port as decimal digits.
  std::string GetPort() const { return port_; }

 private:
  std::string host_;
  std::string port_;
};

class HostEndpoints {
 public:
  // Applies the defaults with the primary active.
  HostEndpoints();
  virtual ~HostEndpoints() = default;
  HostEndpoints(const HostEndpoints&) = delete;
  HostEndpoints& operator=(const HostEndpoints&) = delete;

  // Both endpoints back to the settings' hosts and ports, the primary active.
  void Reset();
  HostEndpoint GetCurrent();
  // Switches to the other endpoint when `failed` is the active one (same host and port texts);
  // a report about an endpoint that is no longer active changes nothing. Returns the active one.
  HostEndpoint ReportFailure(const HostEndpoint& failed);

 private:
  void ApplyDefaultsLocked();

  std::mutex mutex_;
  HostEndpoint primary_;
  HostEndpoint secondary_;
  bool primary_active_ = true;
  bool secondary_active_ = false;
};

// The process-wide endpoints.
HostEndpoints& GetHostEndpoints();

}  // namespace qvx

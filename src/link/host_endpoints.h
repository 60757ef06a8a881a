// The endpoints of the processor's IP gateway: a primary and a secondary, one of them active.
// A failed connection to the active endpoint makes the other one active for the next
// transaction. The host names and ports come from the settings Processor.*. Thread-safe: every
// operation holds the one lock and hands out copies.
#pragma once

#include <string>
#include <utility>

#include "platform/mutex.h"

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
  void Reset() EXCLUDES(mutex_);
  HostEndpoint GetCurrent() EXCLUDES(mutex_);
  // Switches to the other endpoint when `failed` is the active one (same host and port texts);
  // a report about an endpoint that is no longer active changes nothing. Returns the active one.
  HostEndpoint ReportFailure(const HostEndpoint& failed) EXCLUDES(mutex_);

 private:
  void ApplyDefaultsLocked() REQUIRES(mutex_);

  platform::Mutex mutex_;
  HostEndpoint primary_ GUARDED_BY(mutex_);
  HostEndpoint secondary_ GUARDED_BY(mutex_);
  bool primary_active_ GUARDED_BY(mutex_) = true;
  bool secondary_active_ GUARDED_BY(mutex_) = false;
};

// The process-wide endpoints.
HostEndpoints& GetHostEndpoints();

}  // namespace qvx

/*
 * Keeps the primary and secondary endpoints and which one is active, all under one lock. Callers
 * fetch a copy, try to connect and report that copy back on failure, which may switch the active
 * one.
 */
#include "link/host_endpoints.h"

#include "shared/settings.h"
#include "shared/text_helpers.h"

namespace qvx {
namespace {

bool SameEndpoint(const HostEndpoint& a, const HostEndpoint& b) {
  return a.GetHost() == b.GetHost() && a.GetPort() == b.GetPort();
}

}  // namespace

HostEndpoints::HostEndpoints() {
  platform::MutexLock lock(mutex_);
  ApplyDefaultsLocked();
}

void HostEndpoints::ApplyDefaultsLocked() {
  // The settings are read only here, so a later change to them takes effect at the next Reset.
  Settings settings = CurrentSettings();
  primary_ =
      HostEndpoint(settings.processor_primary_host, IntToText(settings.processor_primary_port));
  secondary_ =
      HostEndpoint(settings.processor_secondary_host, IntToText(settings.processor_secondary_port));
  primary_active_ = true;
  secondary_active_ = false;
}

void HostEndpoints::Reset() {
  platform::MutexLock lock(mutex_);
  ApplyDefaultsLocked();
}

HostEndpoint HostEndpoints::GetCurrent() {
  platform::MutexLock lock(mutex_);
  return primary_active_ ? primary_ : secondary_;
}

// If two workers fail on the primary, the first report switches to the secondary and the second no
// longer matches, so it does not switch back. With identical endpoints it would match and switch
// back.
HostEndpoint HostEndpoints::ReportFailure(const HostEndpoint& failed) {
  platform::MutexLock lock(mutex_);
  if (primary_active_) {
    if (SameEndpoint(failed, primary_)) {
      primary_active_ = false;
      secondary_active_ = true;
    }
  } else if (secondary_active_ && SameEndpoint(failed, secondary_)) {
    secondary_active_ = false;
    primary_active_ = true;
  }
  return primary_active_ ? primary_ : secondary_;
}

HostEndpoints& GetHostEndpoints() {
  static HostEndpoints endpoints;
  return endpoints;
}

}  // namespace qvx

// The number of descriptors the process may hold open. Every terminal session and every
// transaction worker holds a socket and a wake descriptor while it waits, so 200 terminals with a
// transaction each need more than the usual soft limit of 1024. Call once at start, before other
// threads exist.
#pragma once

namespace qvx::platform {

// Raises the soft limit on open descriptors to the hard limit. False when the system refused.
bool RaiseOpenFileLimit();

}  // namespace qvx::platform

// A loopback port that nothing listens on: a server of the test can listen on it, and a client
// that connects to it is refused. Safe from any thread.
#pragma once

namespace qvx::testing {

// A port on 127.0.0.1 that nothing listens on at the moment of the call.
int FreePort();

}  // namespace qvx::testing

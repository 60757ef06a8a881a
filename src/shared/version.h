// The server's version text, which the terminals get in the ServerVersion answer and the console
// shows in its About box and tray tip. Compile-time constant; any thread.
#pragma once

namespace qvx {

inline constexpr const char* kVersionText = "VK 5.10";

}  // namespace qvx

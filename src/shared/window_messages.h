// The window messages that worker threads post to the traffic view (WM_APP + 1 to 7) and the
// HostTrafficCode that WM_HOST_SENDING and WM_HOST_RECEIVED carry in their first parameter.
// Constants only.
#pragma once

#include <cstdint>

#include "platform/window_message.h"

namespace qvx {

inline constexpr uint32_t WM_START_INTERFACES = platform::kWmApp + 1;
inline constexpr uint32_t WM_UPDATE_STATUS = platform::kWmApp + 2;
inline constexpr uint32_t WM_STOP_INTERFACES = platform::kWmApp + 3;
inline constexpr uint32_t WM_HOST_SENDING = platform::kWmApp + 4;
inline constexpr uint32_t WM_HOST_RECEIVED = platform::kWmApp + 5;
inline constexpr uint32_t WM_SHOW_OFFLINE = platform::kWmApp + 6;
inline constexpr uint32_t WM_TRAY_NOTIFY = platform::kWmApp + 7;

// HostTrafficCode values.
inline constexpr uintptr_t kHostTrafficCodeIp = 0;
inline constexpr uintptr_t kHostTrafficCodeDial = 20;

}  // namespace qvx

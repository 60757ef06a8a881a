// The window messages that worker threads post to the traffic view (WM_APP + 1 to 7) and the
// HostTrafficCode that WM_HOST_SENDING and WM_HOST_RECEIVED carry in their first parameter.
// Constants only.
#pragma once

#include <cstdint>

namespace qvx {

// The first message number that is the application's own.
inline constexpr uint32_t kWmApp = 0x8000;

inline constexpr uint32_t WM_START_INTERFACES = kWmApp + 1;
inline constexpr uint32_t WM_UPDATE_STATUS = kWmApp + 2;
inline constexpr uint32_t WM_STOP_INTERFACES = kWmApp + 3;
inline constexpr uint32_t WM_HOST_SENDING = kWmApp + 4;
inline constexpr uint32_t WM_HOST_RECEIVED = kWmApp + 5;
inline constexpr uint32_t WM_SHOW_OFFLINE = kWmApp + 6;
inline constexpr uint32_t WM_TRAY_NOTIFY = kWmApp + 7;

// HostTrafficCode values.
inline constexpr uintptr_t kHostTrafficCodeIp = 0;
inline constexpr uintptr_t kHostTrafficCodeDial = 20;

}  // namespace qvx

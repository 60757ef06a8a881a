// The ASCII control characters that frame the terminal and processor protocols. Compile-time
// constants; any thread.
#pragma once

namespace qvx {

inline constexpr char kStx = '\x02';
inline constexpr char kEtx = '\x03';
inline constexpr char kEnq = '\x05';
inline constexpr char kAck = '\x06';
inline constexpr char kDc1 = '\x11';
inline constexpr char kDc2 = '\x12';
inline constexpr char kNak = '\x15';
inline constexpr char kFs = '\x1C';
inline constexpr char kRs = '\x1E';
inline constexpr char kUs = '\x1F';

}  // namespace qvx

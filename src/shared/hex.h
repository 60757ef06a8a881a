// The system's hexadecimal codec. Text out is upper case. Text in is read in one of two ways: the
// lenient way of the terminal protocol, where any character other than '0'-'9' and 'A'-'F' counts
// as 0, and the strict way for files that people write. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qvx {

// Two upper-case hexadecimal characters per byte, high half first.
std::string HexEncode(std::string_view bytes);
// The bytes of `text`, two characters each, high one first, read leniently: '1','A' gives 0x1A;
// 'z','5' gives 0x05. An odd last character is left out.
std::string HexDecode(std::string_view text);
// Strict: two hexadecimal digits (either case) per byte and nothing else. False, and `bytes`
// untouched, otherwise.
bool HexDecodeStrict(std::string_view text, std::string& bytes);

}  // namespace qvx

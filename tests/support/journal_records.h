// Records of the reversal store's journal written here on their own, so that tests check the
// journal's reader against another writer: a record "R <length> <body check> <head check>", a
// line end and its body; a body holds changes "P <key> <length>", a line end, the text and a line
// end, or "E <key>" and a line end. Check values are CRC-32 as zip has it, in eight upper-case
// hexadecimal digits. The texts are put in as they are given: unescaped, they are how a text from
// outside that mimics the journal looks before the journal escapes it.
#pragma once

#include <cstdint>
#include <string>

namespace qvx::testing {

// `text` as the journal stores it: '%', the line end and 'R' as "%25", "%0A" and "%52".
std::string JournalEscaped(const std::string& text);
std::string JournalPut(uint64_t key, const std::string& text);
std::string JournalErase(uint64_t key);
// A whole record around `body`.
std::string JournalRecord(const std::string& body);

}  // namespace qvx::testing

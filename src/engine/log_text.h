// What the log may show of the terminals' traffic. A request is logged with the value of every
// card-data key masked wherever the key stands; a request whose frame was not decrypted shows
// only the terminal's trace text, since the rest of the frame is cipher text and key blob; an
// answer shows the trace text it echoes masked the same way. Each text a terminal chose is cut to
// kLogTextLimit characters, its full length noted, so that a hostile terminal cannot fill the
// disk. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "engine/transaction.h"

namespace qvx {

inline constexpr size_t kLogTextLimit = 1024;

// `text` with every value of Track2, AcctNo, ExpDate, CVVData, PINBlock and DervdKey masked with
// 'X' up to the next FS: a track keeps its '=' and the four characters before the first one (its
// last four without one), an account number its last four. Every occurrence of a key counts: in
// any order, sent twice, or standing inside another value.
std::string MaskCardData(const std::string& text);

// `text` when it holds at most kLogTextLimit characters; otherwise its first kLogTextLimit
// characters followed by "...{Truncated, N bytes}" with its full length N.
std::string CutForLog(const std::string& text);

// The copy of the record's request for the line "Request ->[%s] from %s": the decrypted request
// text masked and cut; for a frame that was not decrypted, its trace text masked and cut, and
// " Encrypted Msg " in place of the rest of the frame.
std::string RequestLogText(const Transaction& transaction);

// The copy of an answer to a terminal (a frame or a document) for the log: the trace text of its
// UserTraceData element masked and cut; everything else as it is.
std::string AnswerLogText(const std::string& answer);

}  // namespace qvx

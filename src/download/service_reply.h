// The message frame of the deployment service, the same in both directions: one header line
// "Content-Length: N", an empty line, and N bytes of body. IsReplyComplete tells whether the
// received text holds a whole message, SplitReplyLines and ServiceReply take one apart, and
// FormEscape makes a received text safe to quote in an error text. The functions keep no state
// and may run on any thread at once; a ServiceReply belongs to one thread.
#pragma once

#include <string>

#include "shared/text_helpers.h"

namespace qvx {

// The header line of a body of `length` bytes: "Content-Length: %d\r\n".
std::string ContentLengthHeader(size_t length);

// The line starts with "CONTENT-LENGTH:" in any letter case.
bool IsContentLengthLine(const std::string& line);
// The decimal number from the 17th character on: the one character after the colon is skipped
// unread, whatever it is. No digits read as 0.
int ContentLengthValue(const std::string& line);

// Whether `reply` holds a whole message. CR is dropped and LF ends a line. A length line sets
// the expected body length; at an empty line the message is complete when no length (or 0) was
// set, or when exactly that many bytes follow the line; otherwise the scan goes on after it.
bool IsReplyComplete(const std::string& reply);

// Fills `lines` with the non-empty header lines of `reply` (CR dropped) and `body` with
// everything after the first empty line; without an empty line an unfinished last line counts
// as a header line and the body stays empty. Returns the number of header lines.
int SplitReplyLines(const std::string& reply, StringList& lines, std::string& body);

// Digits and ASCII letters as they are, a blank as '+', every other byte as "%xx" (lower-case
// hexadecimal).
std::string FormEscape(const std::string& text);

// One received message.
class ServiceReply {
 public:
  // True when the message has at least one header line and a non-empty body, which becomes the
  // payload.
  bool Parse(const std::string& reply);
  std::string GetPayload() const { return payload_; }

 private:
  std::string payload_;
};

}  // namespace qvx

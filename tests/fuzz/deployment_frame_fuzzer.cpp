// The deployment service's message frame: any received text is judged complete or not, taken
// apart into header lines and body, and quoted safely in an error text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "download/service_reply.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvx;
  const std::string reply = fuzz::Text(data, size);
  IsReplyComplete(reply);

  StringList lines;
  std::string body;
  const int count = SplitReplyLines(reply, lines, body);
  fuzz::Check(count == static_cast<int>(lines.GetCount()), "the count is the number of lines");
  fuzz::Check(body.size() <= reply.size(), "the body is part of the reply");
  for (const std::string& line : lines) {
    fuzz::Check(!line.empty() && line.find_first_of("\r\n") == std::string::npos,
                "a header line is non-empty and has no line end");
    ContentLengthValue(line);
  }

  ServiceReply message;
  if (message.Parse(reply)) fuzz::Check(!message.GetPayload().empty(), "a parsed reply has a body");

  const std::string escaped = FormEscape(reply);
  fuzz::Check(escaped.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "abcdefghijklmnopqrstuvwxyz+%") == std::string::npos,
              "an escaped text holds letters, digits, '+' and '%' only");
  return 0;
}

// The bytes from the dial line: the receive state machine takes any of them, and every reply it
// accepts has the LRC that CheckDialLrc wants and ends at its ETX. A frame built from the input as
// a host message (one without ETX) is taken back whole as exactly one reply.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "link/dial_frame.h"
#include "shared/control_chars.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvx;
  using Outcome = DialReplyReceiver::Outcome;
  const std::string bytes = fuzz::Text(data, size);

  DialReplyReceiver line;
  for (char byte : bytes) {
    if (line.Take(byte) != Outcome::kReply) continue;
    fuzz::Check(CheckDialLrc(line.reply(), byte), "an accepted reply has a good LRC");
    fuzz::Check(line.reply().find(kEtx) == std::string::npos, "a reply ends at its ETX");
  }

  if (bytes.find(kEtx) != std::string::npos) return 0;
  const std::string frame = BuildDialFrame(bytes, size % 2 == 1);
  DialReplyReceiver reader;
  int replies = 0;
  for (size_t i = 0; i < frame.size(); ++i) {
    if (reader.Take(frame[i]) != Outcome::kReply) continue;
    ++replies;
    fuzz::Check(i + 1 == frame.size(), "the reply ends with the frame");
    fuzz::Check(reader.reply() == frame.substr(1, frame.size() - 3), "the reply is the message");
  }
  fuzz::Check(replies == 1, "a frame is one reply");
  return 0;
}

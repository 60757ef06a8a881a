/*
 * Frames host messages for the dial line and picks replies out of its bytes. Both directions share
 * one XOR helper; the receiver moves from idle to text to LRC and back, one byte per call.
 */
#include "link/dial_frame.h"

#include "engine/host_fields.h"
#include "shared/control_chars.h"
#include "shared/text_helpers.h"

namespace qvx {
namespace {

char Lrc(char start, const std::string& bytes) {
  char lrc = start;
  for (char byte : bytes) lrc ^= byte;
  return lrc;
}

}  // namespace

std::string BuildDialFrame(std::string host_request, bool several_lanes) {
  ReplaceAll(host_request, kHostDialPlaceholder, "1001");
  ReplaceAll(host_request, kHostReversalDialPlaceholder, "1071");
  std::string frame = kStx + host_request + kEtx;
  // The offset counts the STX, so this is index 7 of the message. The mark must be set before the
  // LRC is computed over it.
  if (several_lanes && SafeMid(frame, kDialLaneMarkOffset, 1) == " ") {
    frame[kDialLaneMarkOffset] = 'M';
  }
  return frame + Lrc(0, frame.substr(1));
}

// The receiver leaves ETX out of the text, so it seeds the XOR: "A" (0x41) with ETX (0x03) needs
// LRC 0x42.
bool CheckDialLrc(const std::string& text, char lrc) { return Lrc(kEtx, text) == lrc; }

DialReplyReceiver::Outcome DialReplyReceiver::Take(char byte) {
  switch (state_) {
    case State::kIdle:
      if (byte == kStx) {
        text_.clear();
        state_ = State::kText;
      }
      return byte == kNak ? Outcome::kNak : Outcome::kNothing;
    case State::kText:
      if (byte == kEtx) {
        state_ = State::kLrc;
      } else {
        text_ += byte;
      }
      return Outcome::kNothing;
    case State::kLrc:
      // The text of a good reply stays readable until the next STX clears it.
      state_ = State::kIdle;
      if (CheckDialLrc(text_, byte)) return Outcome::kReply;
      text_.clear();
      return Outcome::kBadLrc;
  }
  return Outcome::kNothing;
}

}  // namespace qvx

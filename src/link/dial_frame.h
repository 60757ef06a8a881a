// The framing of the dial line: the frame that carries a host message to the processor (STX, the
// message with the dial placeholders filled in, ETX and an LRC), the check of a reply's LRC, and
// the receive state machine that takes the processor's reply out of the bytes from the line.
// The functions keep no state; a DialReplyReceiver belongs to one thread.
#pragma once

#include <string>

namespace qvx {

// Frame offset of the character that becomes 'M' when the merchant has more than one lane.
inline constexpr int kDialLaneMarkOffset = 8;

// `host_request` with every "dial" replaced by "1001" and every "dIAl" by "1071", between STX and
// ETX; with `several_lanes`, a blank at kDialLaneMarkOffset becomes 'M'; then the LRC, the XOR of
// every byte after the STX.
std::string BuildDialFrame(std::string host_request, bool several_lanes);

// True when ETX, XORed with every byte of `text`, gives `lrc`.
bool CheckDialLrc(const std::string& text, char lrc);

// Takes a reply STX, text, ETX, LRC out of the line's bytes. Outside a reply it ignores every
// byte but STX and NAK.
class DialReplyReceiver {
 public:
  enum class Outcome {
    kNothing,
    kNak,     // the processor refused the frame
    kReply,   // a reply with a good LRC: reply() holds its text
    kBadLrc,  // a reply with a bad LRC, dropped
  };

  Outcome Take(char byte);
  const std::string& reply() const { return text_; }

 private:
  enum class State { kIdle, kText, kLrc };

  State state_ = State::kIdle;
  std::string text_;
};

}  // namespace qvx

/*
 * Pins down the framing of dial messages at the level of single bytes, in both directions.
 * Outgoing requests have their placeholders filled, may get a mark for several lanes, and are
 * wrapped in STX, ETX and a check byte. Incoming bytes go one at a time into a receiver that
 * reports replies, bad check bytes and refusals.
 */
#include "link/dial_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvx {
namespace {

using Outcome = DialReplyReceiver::Outcome;

// XOR of every byte, computed here apart from the code under test.
char Xor(const std::string& bytes) {
  unsigned char value = 0;
  for (unsigned char byte : bytes) value ^= byte;
  return static_cast<char>(value);
}

// The mark replaces the character at index 7, and only if that is a blank. Both placeholders are
// replaced by four digits, so the message keeps its length.
TEST(DialFrameTest, FillsThePlaceholdersMarksSeveralLanesAndEndsWithTheLrc) {
  struct Case {
    std::string request;
    bool several_lanes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"7000Z01 N0NT13dial0042", false, "7000Z01 N0NT1310010042"},
      {"7000Z01 N0NT13dial0042", true, "7000Z01MN0NT1310010042"},
      {"7000Z01 N0NT30dIAl-dial", false, "7000Z01 N0NT301071-1001"},
      {"7000Z01XN0", true, "7000Z01XN0"},  // no blank where the mark goes
      {"7000Z01", true, "7000Z01"},        // too short for the mark
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string frame = BuildDialFrame(c.request, c.several_lanes);
    std::string body = "\x02" + c.message + "\x03";
    // The check byte covers the message and ETX but not STX; for an empty message it is therefore
    // 0x03.
    EXPECT_EQ(frame, body + Xor(c.message + "\x03")) << c.request;
  }
}

TEST(DialFrameTest, CheckDialLrcStartsFromEtx) {
  EXPECT_TRUE(CheckDialLrc("", '\x03'));
  // The two zeros cancel out, leaving 0x03 ^ 0x52 = 0x51. Without ETX the value would be 0x52,
  // which the next line expects to be refused.
  EXPECT_TRUE(CheckDialLrc("R00", static_cast<char>(0x03 ^ 'R' ^ '0' ^ '0')));
  EXPECT_FALSE(CheckDialLrc("R00", static_cast<char>('R' ^ '0' ^ '0')));
  EXPECT_FALSE(CheckDialLrc("R01", static_cast<char>(0x03 ^ 'R' ^ '0' ^ '0')));
}

TEST(DialReplyReceiverTest, TakesRepliesOutOfTheLine) {
  const char good = static_cast<char>(0x03 ^ 'O' ^ 'K');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Outcome> outcomes;  // the outcomes other than kNothing, in order
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"good", std::string("\x02OK\x03") + good, {Outcome::kReply}, "OK"},
      {"noise first", std::string("\x05\x06\x03xy\x02OK\x03") + good, {Outcome::kReply}, "OK"},
      {"bad LRC then good",
       std::string("\x02OK\x03") + 'x' + "\x02OK\x03" + good,
       {Outcome::kBadLrc, Outcome::kReply},
       "OK"},
      {"NAK outside a reply", "\x15", {Outcome::kNak}, ""},
      {"NAK inside a reply is text",
       std::string("\x02\x15\x03") + static_cast<char>(0x03 ^ 0x15),
       {Outcome::kReply},
       "\x15"},
      {"STX inside a reply is text",
       std::string("\x02"
                   "A\x02\x03") +
           static_cast<char>(0x03 ^ 'A' ^ 0x02),
       {Outcome::kReply},
       "A\x02"},
      {"no ETX", "\x02OK and more", {}, ""},
  };
  for (const Case& c : cases) {
    // One receiver takes all bytes of a case, so the bad-LRC row also shows that it starts over by
    // itself after a mismatch.
    DialReplyReceiver receiver;
    std::vector<Outcome> outcomes;
    for (char byte : c.bytes) {
      Outcome outcome = receiver.Take(byte);
      if (outcome != Outcome::kNothing) outcomes.push_back(outcome);
    }
    EXPECT_EQ(outcomes, c.outcomes) << c.name;
    // reply() is compared only when the last outcome was a reply.
    if (!c.outcomes.empty() && c.outcomes.back() == Outcome::kReply) {
      EXPECT_EQ(receiver.reply(), c.reply) << c.name;
    }
  }
}

}  // namespace
}  // namespace qvx

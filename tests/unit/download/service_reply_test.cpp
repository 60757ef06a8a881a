/*
 * Checks how a raw reply is read and how form values are escaped. The tests go from a single
 * header line, to deciding whether a reply has arrived in full, to splitting it into header lines
 * and body and taking the body as the payload. The first empty line is the border between header
 * and body when a reply is split.
 */
#include "download/service_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvx {
namespace {

TEST(ContentLengthTest, NameInAnyCaseAndTheCharacterAfterTheColonSkipped) {
  struct Case {
    const char* line;
    bool is_length;
    int value;
  };
  // One character after the colon is dropped and the rest is read as a number: ":12" gives 2 and
  // ": x5" gives 0. Of two blanks, the number reading skips the second, so 19 stays 19.
  const Case cases[] = {
      {"Content-Length: 42", true, 42},
      {"content-length: 7", true, 7},
      {"CONTENT-LENGTH:  19", true, 19},
      // The character after the colon is skipped, whatever it is.
      {"Content-Length:12", true, 2},
      {"Content-Length: x5", true, 0},
      {"Content-Length:", true, 0},
      {"Content-Type: 5", false, 0},
      {"Content-Lengt", false, 0},
      {" Content-Length: 5", false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsContentLengthLine(c.line), c.is_length) << c.line;
    if (c.is_length) {
      EXPECT_EQ(ContentLengthValue(c.line), c.value) << c.line;
    }
  }
}

TEST(IsReplyCompleteTest, FollowsTheAnnouncedLength) {
  struct Case {
    const char* name;
    std::string reply;
    bool complete;
  };
  // At an empty line the bytes after it are compared with the announced length; length 0 or none
  // completes the reply there. With "X" before a second empty line, the first leaves 9 bytes, not
  // 4, so the scan goes on to the second, which leaves "ABCD", exactly 4.
  const Case cases[] = {
      {"exact body", "Content-Length: 4\r\n\r\nABCD", true},
      {"body still coming", "Content-Length: 4\r\n\r\nAB", false},
      {"header still coming", "Content-Length: 4\r\n", false},
      {"lower-case name", "content-length: 2\r\n\r\nOK", true},
      {"LF line ends", "Content-Length: 2\n\nOK", true},
      {"length 0", "Content-Length: 0\r\n\r\nanything", true},
      {"no length header", "Server: x\r\n\r\nmore to come", true},
      {"empty line first", "\r\nABCD", true},
      // Longer than announced: never complete by the length rule.
      {"body longer than announced", "Content-Length: 2\r\n\r\nOK+5", false},
      // The scan goes on inside the body: a later empty line can end it.
      {"later empty line", "Content-Length: 20\r\n\r\nX\r\n\r\nABCD", false},
      {"later empty line with matching rest", "Content-Length: 4\r\n\r\nX\r\n\r\nABCD", true},
      {"nothing", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsReplyComplete(c.reply), c.complete) << c.name;
}

TEST(SplitReplyLinesTest, HeaderLinesAndBody) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> lines;
    std::string body;
  };
  const Case cases[] = {
      {"frame", "Content-Length: 4\r\n\r\nAB\r\nC", {"Content-Length: 4"}, "AB\r\nC"},
      {"two header lines", "A: 1\r\nB: 2\r\n\r\nX", {"A: 1", "B: 2"}, "X"},
      {"no empty line", "A: 1\r\nunfinished", {"A: 1", "unfinished"}, ""},
      {"no header line", "\r\nBODY", {}, "BODY"},
      {"nothing after the empty line", "A: 1\r\n\r\n", {"A: 1"}, ""},
  };
  for (const Case& c : cases) {
    StringList lines;
    // The old text shows that the body is cleared even when the reply has no empty line.
    std::string body = "stale";
    EXPECT_EQ(SplitReplyLines(c.reply, lines, body), static_cast<int>(c.lines.size())) << c.name;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
  }
}

TEST(ServiceReplyTest, NeedsAHeaderLineAndABody) {
  ServiceReply reply;
  EXPECT_EQ(reply.GetPayload(), "");
  EXPECT_TRUE(reply.Parse("Content-Length: 4\r\n\r\nABCD"));
  EXPECT_EQ(reply.GetPayload(), "ABCD");
  for (const char* refused : {"\r\nABCD", "Content-Length: 4\r\n\r\n", "Content-Length: 4", ""}) {
    ServiceReply fresh;
    EXPECT_FALSE(fresh.Parse(refused)) << refused;
  }
}

TEST(FormEscapeTest, LettersAndDigitsStayEverythingElseIsEscaped) {
  EXPECT_EQ(FormEscape("Ab 09"), "Ab+09");
  // The length is given because the literal holds a zero byte; without it the string would end
  // after 8 characters and the last three bytes would go untested.
  EXPECT_EQ(FormEscape(std::string("a=b\x1C|;\r\n\0\x80\xFF", 11)),
            "a%3db%1c%7c%3b%0d%0a%00%80%ff");
  EXPECT_EQ(FormEscape(""), "");
}

}  // namespace
}  // namespace qvx

/*
 * Checks what reaches the log from requests and answers that may carry card data. MaskCardData
 * hides the values of card keys and CutForLog bounds the length; RequestLogText and AnswerLogText
 * apply them to whole messages. For a request the RequestDecrypted flag decides the form:
 * decrypted text is logged with its fields masked, while from any other frame only the trace text
 * ahead of the first FS is shown.
 */
#include "engine/log_text.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/transaction.h"

namespace qvx {
namespace {

// Kept as a separate string because a hex escape takes in every hex digit after it: "\x1cA" would
// be read as one escape, not as FS and an A.
const std::string kFs = "\x1c";

TEST(LogTextTest, MasksEveryCardValueWhereverItsKeyStands) {
  struct Case {
    std::string text;
    std::string masked;
  };
  // Masks keep the length and the '=' signs. Account numbers show their last four characters, so
  // 16 digits become 12 X's and 4 digits, and a number of four or fewer stays whole. Dates, CVV,
  // PIN block and key are masked entirely.
  const Case cases[] = {
      {"A=1" + kFs + "Track2=4111111111111111=2512101",
       "A=1" + kFs + "Track2=XXXXXXXXXXXX1111=XXXXXXX"},
      {"Track2=123456789" + kFs + "B=2", "Track2=XXXXX6789" + kFs + "B=2"},
      {"Track2=12=34=56", "Track2=12=XX=XX"},
      {"AcctNo=4111111111111111", "AcctNo=XXXXXXXXXXXX1111"},
      {"AcctNo=123", "AcctNo=123"},
      {"ExpDate=1225" + kFs + "CVVData=9876" + kFs + "Memo=x",
       "ExpDate=XXXX" + kFs + "CVVData=XXXX" + kFs + "Memo=x"},
      {"PINBlock=0123456789ABCDEF" + kFs + "DervdKey=FEDCBA9876543210",
       "PINBlock=XXXXXXXXXXXXXXXX" + kFs + "DervdKey=XXXXXXXXXXXXXXXX"},
      {"Memo=nothing to hide", "Memo=nothing to hide"},
      // Any order of the keys, between or after other fields, fields that begin with '1' or '2'.
      {"DervdKey=FEDCBA9876543210" + kFs + "2nd=x" + kFs + "PINBlock=0123456789ABCDEF" + kFs +
           "1st=y" + kFs + "Track2=4003000123456781=2512101",
       "DervdKey=XXXXXXXXXXXXXXXX" + kFs + "2nd=x" + kFs + "PINBlock=XXXXXXXXXXXXXXXX" + kFs +
           "1st=y" + kFs + "Track2=XXXXXXXXXXXX6781=XXXXXXX"},
      {"Track2=4111111111111111=25" + kFs + "AcctNo=4111111111111111",
       "Track2=XXXXXXXXXXXX1111=XX" + kFs + "AcctNo=XXXXXXXXXXXX1111"},
      // The engine takes the last value of a key sent twice, so every occurrence is masked.
      {"AcctNo=1" + kFs + "AcctNo=4111111111111111", "AcctNo=1" + kFs + "AcctNo=XXXXXXXXXXXX1111"},
      {"Memo=AcctNo=4111111111111111" + kFs + "ExpDate=1225",
       "Memo=AcctNo=XXXXXXXXXXXX1111" + kFs + "ExpDate=XXXX"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskCardData(c.text), c.masked) << c.text;
}

TEST(LogTextTest, DecryptedRequestIsMaskedWhateverItsShape) {
  Transaction t;
  // FS followed by '2' looks like the start of an encrypted frame, so this fails if the shape of
  // the text were to decide instead of the flag.
  t.RequestText = "TStream=Transaction" + kFs + "2nd=x" + kFs + "Track2=4111111111111111=2512";
  t.RequestDecrypted = true;
  EXPECT_EQ(RequestLogText(t),
            "TStream=Transaction" + kFs + "2nd=x" + kFs + "Track2=XXXXXXXXXXXX1111=XXXX");
}

TEST(LogTextTest, FrameThatWasNotDecryptedShowsOnlyItsTraceText) {
  struct Case {
    std::string frame;
    std::string logged;
  };
  const Case cases[] = {
      {"LANE1 hello", "LANE1 hello"},
      {"AcctNo=4111111111111111", "AcctNo=XXXXXXXXXXXX1111"},
      {"LANE1" + kFs + "200\x02\x11" + "0102A4\x12" + "9F3A", "LANE1 Encrypted Msg "},
      {"LANE1" + kFs + "000\x02" + "AcctNo=4111111111111111", "LANE1 Encrypted Msg "},
      {"LANE7" + kFs + "A0\x02", "LANE7 Encrypted Msg "},
      // Without STX the whole frame is the trace text of the answer, but not of the log line.
      {"LANE1" + kFs + "2" + "9F3A00", "LANE1 Encrypted Msg "},
      // A key span that begins in the trace text takes the FS with it when it is cut out.
      {"T\x11X" + kFs + "200\x02" + "AB\x12" + "CIPHER", "T\x11X Encrypted Msg "},
  };
  for (const Case& c : cases) {
    Transaction t;
    t.SetRequest(c.frame);
    // Makes sure that the branch for frames without decrypted text is the one under test.
    ASSERT_FALSE(t.RequestDecrypted) << c.frame;
    EXPECT_EQ(RequestLogText(t), c.logged) << c.frame;
  }
}

TEST(LogTextTest, LongTextIsMaskedThenCutWithItsLengthNoted) {
  // Masking runs before the cut, since a number cut midway would show the wrong last four digits.
  // The expected text keeps 1000 + 24 characters, and the note gives the full 5028.
  const std::string text =
      std::string(1000, 'M') + "Track2=4111111111111111=2512" + std::string(4000, 'N');
  const std::string expected = std::string(1000, 'M') +
                               "Track2=XXXXXXXXXXXX1111=" + "...{Truncated, " +
                               std::to_string(text.size()) + " bytes}";
  EXPECT_EQ(CutForLog(MaskCardData(text)), expected);
  // A text of exactly the limit is not cut and gets no note.
  EXPECT_EQ(CutForLog(std::string(kLogTextLimit, 'A')), std::string(kLogTextLimit, 'A'));

  Transaction t;
  t.SetRequest(std::string(32767, 'A'));
  EXPECT_EQ(RequestLogText(t), std::string(kLogTextLimit, 'A') + "...{Truncated, 32767 bytes}");
}

TEST(LogTextTest, AnswerShowsItsEchoedTraceTextMaskedAndCut) {
  const std::string trace = "AcctNo=4111111111111111" + std::string(2000, 'T');
  const std::string head =
      "\x1c"
      "000\x02<RStream><CmdResponse><TextResponse>x</TextResponse>";
  const std::string tail = "</UserTraceData></CmdResponse></RStream>\x03";
  const std::string logged = AnswerLogText(head + "<UserTraceData>" + trace + tail);
  // Only the text between the two tags is replaced; the frame and the other elements stay as they
  // are.
  EXPECT_EQ(logged, head + "<UserTraceData>" + CutForLog(MaskCardData(trace)) + tail);
  EXPECT_EQ(logged.find("4111111111111111"), std::string::npos);

  // The replacement needs both tags: one frame has neither, one only the closing tag and one only
  // the opening tag.
  for (const std::string& unchanged : {std::string("\x1c"
                                                   "2009F3A\x03"),
                                       head + tail, "<UserTraceData>" + trace}) {
    EXPECT_EQ(AnswerLogText(unchanged), unchanged);
  }
}

}  // namespace
}  // namespace qvx

/*
 * Pins down the results of small text functions that cut, split, convert and check texts, format
 * amounts and frame messages. Most tests run a table of inputs and print the failing one; they
 * share no state. Malformed or out-of-range input is expected to give a fixed result, such as an
 * empty text, zero or false.
 */
#include "shared/text_helpers.h"

#include <gtest/gtest.h>

#include <climits>

namespace qvx {
namespace {

TEST(SafeMidTest, CutsAtBothEndsAndNeverFails) {
  struct Case {
    int start;
    int count;
    const char* expected;
  };
  // A negative start moves to 0 without shortening the count: -2 with 3 gives "012", not "0". In
  // the last case start plus count exceeds the int range, so the end cannot be found by a plain
  // int addition.
  const Case cases[] = {
      {8, 5, "89"}, {10, 1, ""},           {3, 0, ""},   {-2, 3, "012"},
      {2, -1, ""},  {0, 10, "0123456789"}, {4, 2, "45"}, {1, 2147483647, "123456789"},
  };
  const std::string text = "0123456789";
  for (const Case& c : cases) {
    EXPECT_EQ(SafeMid(text, c.start, c.count), c.expected) << c.start << "," << c.count;
  }
  EXPECT_EQ(SafeMid("", 0, 5), "");
  EXPECT_EQ(SafeMid("", -1, 5), "");
}

TEST(SafeMidTest, FromStartToTheEnd) {
  const std::string text = "0123456789";
  EXPECT_EQ(SafeMidFrom(text, 0), text);
  EXPECT_EQ(SafeMidFrom(text, 9), "9");
  EXPECT_EQ(SafeMidFrom(text, 10), "");
  EXPECT_EQ(SafeMidFrom(text, -5), text);
  EXPECT_EQ(SafeMidFrom("", 0), "");
}

TEST(SplitToMapTest, FieldsBeforeEverySeparatorAndANonEmptyTail) {
  struct Case {
    const char* text;
    NumberTextMap fields;
    bool result;
  };
  const Case cases[] = {
      {"a|b|c", {{1, "a"}, {2, "b"}, {3, "c"}}, true},
      {"a||c", {{1, "a"}, {2, ""}, {3, "c"}}, true},
      {"|a", {{1, ""}, {2, "a"}}, true},
      {"a|b|", {{1, "a"}, {2, "b"}}, true},
      {"|", {{1, ""}}, true},
      {"||", {{1, ""}, {2, ""}}, true},
      {"abc", {{1, "abc"}}, true},
      {"", {}, false},
  };
  for (const Case& c : cases) {
    // The old entry shows that the map is emptied first, even for the empty text, where the result
    // is false.
    NumberTextMap map = {{7, "left over"}};
    EXPECT_EQ(SplitToMap('|', c.text, map), c.result) << c.text;
    EXPECT_EQ(map, c.fields) << c.text;
  }
}

TEST(SplitToMapTest, MapValueAtGivesEmptyTextForMissingNumbers) {
  NumberTextMap map;
  ASSERT_TRUE(SplitToMap('|', "a|b", map));
  EXPECT_EQ(MapValueAt(map, 1), "a");
  EXPECT_EQ(MapValueAt(map, 2), "b");
  // A missing number reads the same as a stored empty field, so a caller cannot tell them apart by
  // the value.
  for (int missing : {3, 0, -1}) EXPECT_EQ(MapValueAt(map, missing), "") << missing;
}

TEST(TextAsNumberTest, ReadsTheLeadingDecimalLikeAtoi) {
  struct Case {
    const char* text;
    int expected;
  };
  // A sign must touch its digits, so "- 5" gives 0. Values beyond the int range stop at its
  // limits, a case that atoi itself leaves undefined.
  const Case cases[] = {{"12", 12},
                        {"  04x", 4},
                        {"-7", -7},
                        {"+3", 3},
                        {"", 0},
                        {"abc", 0},
                        {"- 5", 0},
                        {"99999999999", INT_MAX},
                        {"-99999999999", INT_MIN}};
  for (const Case& c : cases) EXPECT_EQ(TextAsNumber(c.text), c.expected) << c.text;
}

TEST(IntToTextTest, PlainDecimal) {
  EXPECT_EQ(IntToText(54411), "54411");
  EXPECT_EQ(IntToText(0), "0");
  EXPECT_EQ(IntToText(-7), "-7");
}

TEST(IsValidAmountTextTest, Rules) {
  // The check concerns the shape of the text: "12.-3" and "--.00" pass, so a valid text need not
  // be a number.
  for (const char* valid : {"0.00", ".00", "12.34", "123456.78", "-12.34", "12.-3", "--.00"}) {
    EXPECT_TRUE(IsValidAmountText(valid)) << valid;
  }
  for (const char* invalid :
       {"12", "1.5", "1234567.89", "-12345.67", "1.2.34", "12,34", "+1.00", "1 2.34", "", "..00"}) {
    EXPECT_FALSE(IsValidAmountText(invalid)) << invalid;
  }
  EXPECT_FALSE(IsValidAmountText("1\xB2.34"));
  // The explicit length keeps the zero byte and what follows; without it the string would end
  // after "1".
  EXPECT_FALSE(IsValidAmountText(std::string("1\0.34", 5)));
}

TEST(CentsToAmountTextTest, Conversions) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Without a point the digits are cents, so "1234" becomes "12.34". With a point the text is
  // already an amount: "12.5" is padded to "12.50" and "1.239" is cut, not rounded, to "1.23".
  // Leading zeros stay.
  const Case cases[] = {
      {"1234", "12.34"}, {"5", "0.05"},      {"0", "0.00"},      {"", "0.00"},
      {"   ", "0.00"},   {"1 234", "12.34"}, {"12.5", "12.50"},  {"7.", "7.00"},
      {".5", "0.50"},    {"1.239", "1.23"},  {"12.34", "12.34"}, {"0001234", "00012.34"},
  };
  for (const Case& c : cases) EXPECT_EQ(CentsToAmountText(c.input), c.expected) << c.input;
}

TEST(FrameClientMessageTest, Bytes) {
  // An empty message still gets its whole frame. The flag changes the first of the three digits
  // from 0 to 2.
  EXPECT_EQ(FrameClientMessage("", false), std::string("\x1C\x30\x30\x30\x02\x03"));
  EXPECT_EQ(FrameClientMessage("AB", true), std::string("\x1C\x32\x30\x30\x02\x41\x42\x03"));
  const std::string binary("\x00\x03\x1C", 3);
  // The literal is split because a hex escape takes in every hex digit after it, so "200" would
  // become part of \x1C. The payload passes through unescaped, even where it contains the frame's
  // own bytes.
  EXPECT_EQ(FrameClientMessage(binary, true), std::string("\x1C"
                                                          "200\x02") +
                                                  binary + "\x03");
}

}  // namespace
}  // namespace qvx

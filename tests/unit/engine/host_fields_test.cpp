/*
 * Checks the text helpers that fit values into message fields: padding with blanks or zeros,
 * cutting what is too long, and writing cents as a decimal amount. Blank padding keeps the left
 * end of a long text, zero padding the right end.
 */
#include "engine/host_fields.h"

#include <gtest/gtest.h>

namespace qvx {
namespace {

TEST(HostFieldsTest, PadRight) {
  EXPECT_EQ(PadRight("AB", 4), "AB  ");
  EXPECT_EQ(PadRight("ABCDEFGH", 4), "ABCD");
  EXPECT_EQ(PadRight("", 3), "   ");
  EXPECT_EQ(PadRight("AB", 0), "");
}

TEST(HostFieldsTest, ZeroPadLeft) {
  struct Case {
    const char* text;
    int width;
    const char* padded;
  };
  // The leading number decides: if it is 0 the field is all zeros, otherwise the text itself is
  // right-aligned, so "12AB" gives "0012AB" and "ABC123" gives "000000".
  const Case cases[] = {
      {"1234", 7, "0001234"},
      {"123", 6, "000123"},
      {"12345678", 7, "2345678"},  // the format keeps the rightmost digits
      {"", 6, "000000"},
      {"ABC123", 6, "000000"},  // leading value 0
      {"0000", 4, "0000"},
      {"  42", 6, "00  42"},  // blanks are skipped for the value only
      {"-5", 4, "00-5"},
      {"12AB", 6, "0012AB"},
      {"99999999999999999999", 5, "99999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZeroPadLeft(c.text, c.width), c.padded) << c.text;
  }
}

TEST(HostFieldsTest, IntToZeroPadded) {
  EXPECT_EQ(IntToZeroPadded(42, 6), "000042");
  EXPECT_EQ(IntToZeroPadded(0, 6), "000000");
  EXPECT_EQ(IntToZeroPadded(9999, 6), "009999");
  EXPECT_EQ(IntToZeroPadded(1234567, 6), "234567");
}

TEST(HostFieldsTest, CentsToDecimalText) {
  struct Case {
    const char* cents;
    const char* text;
  };
  // Leading zeros go and a zero whole part is left out, so "0012" gives ".12" and "-5" gives
  // "-.05".
  const Case cases[] = {
      {"12345", "123.45"}, {"100", "1.00"},     {"5", ".05"},   {"0", ".00"},
      {"-500", "-5.00"},   {"", ".00"},         {"-5", "-.05"}, {"0012", ".12"},
      {"11845", "118.45"}, {"-7255", "-72.55"},
  };
  for (const Case& c : cases) EXPECT_EQ(CentsToDecimalText(c.cents), c.text) << c.cents;
}

}  // namespace
}  // namespace qvx

/*
 * Pins hex encoding and its two decoders: the lenient one always returns bytes, while the strict
 * one reports failure through its result.
 */
#include "shared/hex.h"

#include <gtest/gtest.h>

namespace qvx {
namespace {

TEST(HexTest, EncodeGivesTwoUpperCaseDigitsPerByte) {
  EXPECT_EQ(HexEncode(""), "");
  // The explicit length keeps the leading zero byte, at which a plain literal would end.
  EXPECT_EQ(HexEncode(std::string("\x00\x1a\xff\x80", 4)), "001AFF80");
}

TEST(HexTest, LenientDecodeCountsEveryOtherCharacterAsZero) {
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {"1A", "\x1a"},
      {"z5", "\x05"},
      {"FF", "\xff"},
      {"00", std::string(1, '\0')},
      {"af", std::string(1, '\0')},
      {"9b", "\x90"},
      {"G7", "\x07"},
      {"1A2", "\x1a"},
      {"", ""},
      {"001AFF80", std::string("\x00\x1a\xff\x80", 4)},
  };
  // Lower-case digits count as zero too, so "9b" gives 0x90, and the odd last digit of "1A2" is
  // dropped.
  for (const auto& c : cases) EXPECT_EQ(HexDecode(c.text), c.expected) << c.text;
}

TEST(HexTest, StrictDecodeTakesEitherCaseAndRefusesAnythingElse) {
  std::string bytes = "kept";
  ASSERT_TRUE(HexDecodeStrict("00aBfF", bytes));
  EXPECT_EQ(bytes, std::string("\x00\xab\xff", 3));
  ASSERT_TRUE(HexDecodeStrict("", bytes));
  EXPECT_EQ(bytes, "");
  for (const char* refused : {"0", "0G", "000", " 00", "0x"}) {
    // Resetting the output each time shows that a refusal leaves it untouched.
    bytes = "kept";
    EXPECT_FALSE(HexDecodeStrict(refused, bytes)) << refused;
    EXPECT_EQ(bytes, "kept") << refused;
  }
}

}  // namespace
}  // namespace qvx

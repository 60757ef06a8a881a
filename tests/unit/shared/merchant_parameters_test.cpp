/*
 * Pins down how merchant parameters are checked, defaulted, turned into stored text and compared.
 * A ParamType decides which values are valid and what its default is, a ParamEntry applies that
 * check when it is changed, and MerchantParameters holds the numbered entries and converts them to
 * and from text with ';' after each field. The text begins with version 3, and the entries follow
 * in number order. Tests change a copy of the map and hand it back with SetParams.
 */
#include "shared/merchant_parameters.h"

#include <gtest/gtest.h>

#include "shared/settings.h"

namespace qvx {
namespace {

// A newly constructed set holds no entries and has the text "3;", so the defaults have to be asked
// for.
MerchantParameters Defaults() {
  MerchantParameters params;
  params.DefineDefaults();
  return params;
}

TEST(ParamTypeTest, ValidatePerType) {
  struct Case {
    ParamType type;
    std::string value;
    bool valid;
  };
  // NS1 takes digits, AN1 ASCII letters and digits, AN2 the bytes from space to 0x7F, with both
  // length limits inclusive. YN1 takes exactly "Y" or "N" although its limits are 0. An unknown
  // code or an empty type refuses its value even when the length would fit.
  const Case cases[] = {
      {{"YN1", 0, 0}, "Y", true},
      {{"YN1", 0, 0}, "N", true},
      {{"YN1", 0, 0}, "y", false},
      {{"YN1", 0, 0}, "YES", false},
      {{"YN1", 0, 0}, "", false},
      {{"NS1", 1, 2}, "03", true},
      {{"NS1", 1, 2}, "+3", false},
      {{"NS1", 1, 2}, " 3", false},
      {{"NS1", 1, 2}, "", false},
      {{"NS1", 1, 2}, "123", false},
      {{"NS1", 0, 2}, "", true},
      {{"AN1", 2, 6}, "a1B2", true},
      {{"AN1", 2, 6}, "a", false},
      {{"AN1", 2, 6}, "1234567", false},
      {{"AN1", 2, 6}, "a-1", false},
      {{"AN1", 2, 6}, "\xC9t\xE9", false},
      {{"AN2", 0, 12}, "", true},
      {{"AN2", 0, 12}, "pass word~\x7F", true},
      {{"AN2", 0, 12}, "tab\there", false},
      {{"AN2", 0, 12}, "caf\xE9", false},
      {{"AN2", 0, 12}, std::string("a\0b", 3), false},
      {{"AN2", 1, 40}, "", false},
      {{"AN2", 0, 3}, "abcd", false},
      {{"INV", 0, 0}, "", false},
      {{"XYZ", 0, 10}, "1", false},
      {{}, "0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type.Validate(c.value), c.valid) << c.type.GetTypeCode() << " '" << c.value << "'";
  }
}

// Defaults are zeros filled up to the minimum length, so AN1 with minimum 2 gives "00". NS1 gives
// "0" even with minimum 0, whereas AN2 with minimum 0 gives an empty value.
TEST(ParamTypeTest, DefaultValues) {
  EXPECT_EQ(ParamType("NS1", 1, 2).GetDefaultValue(), "0");
  EXPECT_EQ(ParamType("NS1", 0, 2).GetDefaultValue(), "0");
  EXPECT_EQ(ParamType("AN1", 2, 6).GetDefaultValue(), "00");
  EXPECT_EQ(ParamType("AN2", 1, 300).GetDefaultValue(), "0");
  EXPECT_EQ(ParamType("AN2", 0, 12).GetDefaultValue(), "");
  EXPECT_EQ(ParamType("YN1", 0, 0).GetDefaultValue(), "N");
  EXPECT_EQ(ParamType().GetDefaultValue(), "");
  EXPECT_EQ(ParamType().GetTypeCode(), "INV");
  EXPECT_FALSE(ParamType().HasLengthTest());
  EXPECT_FALSE(ParamType("YN1", 0, 0).HasLengthTest());
}

TEST(ParamEntryTest, SetValueKeepsOldValueWhenRefused) {
  ParamEntry entry(ParamType("NS1", 1, 2), "TRANSPORT METHOD", "0");
  EXPECT_FALSE(entry.SetValue("X"));
  EXPECT_EQ(entry.GetValue(), "0");
  EXPECT_TRUE(entry.SetValue("2"));
  EXPECT_EQ(entry.GetValue(), "2");
}

TEST(MerchantParametersTest, DefaultSetAndItsStoredText) {
  // DefineDefaults takes the phone number from the installed settings, which are shared by the
  // process. The test number therefore has to be installed before Defaults() runs, and the earlier
  // settings are put back right after.
  const Settings installed = CurrentSettings();
  Settings settings = installed;
  settings.default_phone_number = "18005550123";
  InstallSettings(settings);
  const MerchantParameters params = Defaults();
  InstallSettings(installed);
  // Behind version 3 come 19 fields for entries 0 to 18. The first of them holds "18", the number
  // of entries after it. MERCHANT ID is thus the third field of the text.
  EXPECT_EQ(params.ToString(), "3;18;0;0;0;0;N;;N;Y;N;0;1;;18005550123;3; ;1;00;0;");
  const ParamMap map = params.GetParams();
  EXPECT_EQ(map.Count(), 19u);
  EXPECT_EQ(map.Find(kParamUsePassword)->GetName(), "USE ORVA CLIENT/SERVER PASSWORD");
  EXPECT_EQ(map.Find(kParamLaneIds)->GetType().GetMaximum(), 300);
  EXPECT_EQ(map.GetValue(19), "");
  EXPECT_EQ(map.GetValue(-1), "");
  EXPECT_EQ(MerchantParameters().ToString(), "3;");
}

TEST(MerchantParametersTest, FromStringTakesValidFieldsAndKeepsDefaultsElsewhere) {
  MerchantParameters params;
  // The text stops after MERCHANT ID, so the later entries come from the defaults: TERMINAL ID is
  // "0" and the partner name a single space.
  ASSERT_TRUE(params.FromString("3;18;A1;"));
  ParamMap map = params.GetParams();
  EXPECT_EQ(map.Count(), 19u);
  EXPECT_EQ(map.GetValue(kParamNumParms), "18");
  EXPECT_EQ(map.GetValue(kParamMerchantId), "A1");
  EXPECT_EQ(map.GetValue(kParamTerminalId), "0");
  EXPECT_EQ(map.GetValue(kParamPartnerName), " ");

  // X is no number: TRANSPORT METHOD keeps "0"; empty AN2 values with minimum 0 are taken.
  ASSERT_TRUE(params.FromString("3;18;M1;T1;1;0;Y;;N;Y;N;X;2;;18005550199;5;Shop;2;01;7$8;extra;"));
  map = params.GetParams();
  EXPECT_EQ(map.GetValue(kParamTransportMethod), "0");
  EXPECT_EQ(map.GetValue(kParamPassword), "");
  EXPECT_EQ(map.GetValue(kParamLaneIds), "7$8");
  EXPECT_EQ(map.GetValue(kParamPartnerName), "Shop");
}

TEST(MerchantParametersTest, WrongOrMissingVersionGivesDefaults) {
  for (const char* text : {"2;18;A1;", "", "3x;18;", ";3;"}) {
    MerchantParameters params;
    // Loading a valid text first shows that a refused one replaces the set with the defaults
    // rather than leaving A1 in place. "3x" shows that the whole version field has to match, and
    // ";3;" that it has to be the first.
    params.FromString("3;18;A1;");
    EXPECT_FALSE(params.FromString(text)) << text;
    EXPECT_TRUE(ParamMapsEqual(params.GetParams(), Defaults().GetParams())) << text;
  }
}

TEST(MerchantParametersTest, StoredTextRoundTrips) {
  MerchantParameters source = Defaults();
  ParamMap map = source.GetParams();
  map.Find(kParamMerchantId)->SetValue("MERCH001");
  map.Find(kParamPassword)->SetValue("s3cret pw");
  map.Find(kParamDialPrefix)->SetValue("9,");
  // 300 is the maximum length of LANE IDS, so this also covers the longest value it can hold.
  map.Find(kParamLaneIds)->SetValue(std::string(300, 'L'));
  source.SetParams(map);

  MerchantParameters copy;
  ASSERT_TRUE(copy.FromString(source.ToString()));
  EXPECT_TRUE(ParamMapsEqual(copy.GetParams(), source.GetParams()));
  EXPECT_EQ(copy.ToString(), source.ToString());
}

TEST(ParamMapsEqualTest, EveryPartOfAnEntryCounts) {
  const ParamMap defaults = Defaults().GetParams();
  EXPECT_TRUE(ParamMapsEqual(defaults, Defaults().GetParams()));

  const ParamEntry& original = *defaults.Find(kParamTerminalId);
  const ParamType& type = original.GetType();
  // Each entry differs from the original in one respect: value, letter case of the name, type
  // code, minimum or maximum. The literal "0" is the default TERMINAL ID, so in the last three
  // only the type differs.
  const ParamEntry changes[] = {
      {type, original.GetName(), "T2"},
      {type, "TERMINAL Id", original.GetValue()},
      {ParamType("AN2", type.GetMinimum(), type.GetMaximum()), original.GetName(), "0"},
      {ParamType(type.GetTypeCode(), 0, type.GetMaximum()), original.GetName(), "0"},
      {ParamType(type.GetTypeCode(), type.GetMinimum(), 14), original.GetName(), "0"},
  };
  for (const ParamEntry& changed : changes) {
    ParamMap other = defaults;
    other.Set(kParamTerminalId, changed);
    EXPECT_FALSE(ParamMapsEqual(defaults, other));
    EXPECT_FALSE(ParamMapsEqual(other, defaults));
  }
  ParamMap fewer;
  for (const auto& [number, entry] : defaults) {
    if (number != kParamLaneIds) fewer.Set(number, entry);
  }
  EXPECT_FALSE(ParamMapsEqual(defaults, fewer));
  // The count equals that of the defaults again, but LANE IDS now stands under 19, so comparing
  // sizes and entries without their numbers would not be enough.
  ParamMap renumbered = fewer;
  renumbered.Set(19, *defaults.Find(kParamLaneIds));
  EXPECT_FALSE(ParamMapsEqual(defaults, renumbered));
}

}  // namespace
}  // namespace qvx

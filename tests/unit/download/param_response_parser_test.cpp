/*
 * Feeds replies of a parameter download to the parser and checks what comes out: the parameter
 * map, the challenge answer, the service's error and the parse error. Tests start from one set of
 * good fields, change a few entries, join them into a payload and parse it into a map that already
 * holds an entry, so leftovers show. A refused reply must leave that map empty. Expected names,
 * types and lengths come from the local definitions, not from the reply.
 */
#include "download/param_response_parser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shared/merchant_parameters.h"
#include "support/live_parameters.h"

namespace qvx {
namespace {

// A reply that passes, field by field under its key; the lengths are those of the local
// definitions.
std::map<std::string, std::string> GoodFields() {
  // The elements are name, type code, minimum, maximum and value; a blank name passes. Parameter 0
  // carries 18, the highest number, while 19 entries (0 to 18) are counted. 500 is no parameter
  // and has the answer as its fifth element.
  return {{"500", "1|CR|0|0|ANSWER"},
          {"0", "NUMPARMS|NS1|1|2|18"},
          {"1", "MERCHANT ID|AN1|1|8|M7000001"},
          {"2", "TERMINAL ID|AN1|1|15|T1"},
          {"3", "|NS1|1|2|1"},
          {"4", "|NS1|1|2|0"},
          {"5", "|YN1|0|0|Y"},
          {"6", "|AN2|0|12|pw"},
          {"7", "|YN1|0|0|N"},
          {"8", "|YN1|0|0|Y"},
          {"9", "|YN1|0|0|N"},
          {"10", "|NS1|1|2|0"},
          {"11", "|NS1|1|3|1"},
          {"12", "|AN2|0|24|9,"},
          {"13", "|NS1|1|11|18005550100"},
          {"14", "|NS1|1|2|5"},
          {"15", "|AN2|1|40|Corner Deli"},
          {"16", "|NS1|1|2|2"},
          {"17", "|AN1|2|6|LS"},
          {"18", "|AN2|1|300|01$02"}};
}

std::string Payload(const std::map<std::string, std::string>& fields) {
  std::string payload;
  // The map sorts keys as text, so "10" comes before "2" and "500" before "6"; the parser
  // therefore gets the numbers out of order.
  for (const auto& [key, value] : fields) payload += key + "=" + value + "\x1C";
  return payload;
}

class ParamResponseParserTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::SetLiveParameters({})); }

  // Parses `fields` into a map that held something before.
  bool Parse(const std::map<std::string, std::string>& fields) {
    // Number 99 lies outside 0 to 18, so if it survived, the count would be 20 after a good reply
    // and 1 after a refused one.
    result_.Set(99, ParamEntry(ParamType(), "STALE", "x"));
    return parser_.ParseAndValidate(Payload(fields), result_);
  }

  ParamResponseParser parser_;
  ParamMap result_;
};

TEST_F(ParamResponseParserTest, GoodReplyGivesTheLocalDefinitionsWithTheReceivedValues) {
  auto fields = GoodFields();
  fields["15"] = "|AN2|1|40|Deli; Two";
  ASSERT_TRUE(Parse(fields)) << parser_.GetParseError();
  EXPECT_EQ(parser_.GetChallengeAnswer(), "ANSWER");
  EXPECT_EQ(parser_.GetServerError(), "");
  EXPECT_EQ(parser_.GetParseError(), "");
  ASSERT_EQ(result_.Count(), 19u);
  EXPECT_EQ(result_.GetValue(kParamMerchantId), "M7000001");
  EXPECT_EQ(result_.GetValue(kParamLaneIds), "01$02");
  // No downloaded value can hold the stored form's separator.
  EXPECT_EQ(result_.GetValue(kParamPartnerName), "Deli, Two");

  MerchantParameters defaults;
  defaults.DefineDefaults();
  // The names of parameters 3 to 18 were blank in the reply, so matching names here prove that the
  // entries are built from the local definitions.
  for (const auto& [number, entry] : defaults.GetParams()) {
    const ParamEntry* received = result_.Find(number);
    ASSERT_NE(received, nullptr) << number;
    EXPECT_EQ(received->GetName(), entry.GetName()) << number;
    EXPECT_EQ(received->GetType().GetTypeCode(), entry.GetType().GetTypeCode()) << number;
    EXPECT_EQ(received->GetType().GetMaximum(), entry.GetType().GetMaximum()) << number;
  }
}

TEST_F(ParamResponseParserTest, KeysAreReadAsNumbers) {
  auto fields = GoodFields();
  fields.erase("4");
  fields["04"] = "|NS1|1|2|00";  // MERCHANT CATEGORY "00" is 0 too
  fields.erase("0");
  fields["NUM"] = "|NS1|1|2|18";  // no digits: parameter 0
  fields.erase("500");            // no answer: the caller refuses it, not the parser
  ASSERT_TRUE(Parse(fields)) << parser_.GetParseError();
  EXPECT_EQ(parser_.GetChallengeAnswer(), "");
  // The text is kept as received; "00" is not turned into "0".
  EXPECT_EQ(result_.GetValue(kParamMerchantCategory), "00");
  EXPECT_EQ(result_.GetValue(kParamNumParms), "18");
}

TEST_F(ParamResponseParserTest, ServiceErrorEndsTheParseWhateverElseTheReplyHolds) {
  auto fields = GoodFields();
  // With 18 gone the count check would fail too; the empty parse error shows that the service's
  // error is acted on first.
  fields.erase("18");
  fields["510"] = "1|ERR|0|0|Device unknown";
  EXPECT_FALSE(Parse(fields));
  EXPECT_EQ(parser_.GetServerError(), "Device unknown");
  EXPECT_EQ(parser_.GetParseError(), "");
  EXPECT_EQ(parser_.GetChallengeAnswer(), "ANSWER");
  EXPECT_EQ(result_.Count(), 0u);

  // An error list without its fifth element reports nothing and is not a parameter.
  fields = GoodFields();
  // Counted as a parameter, this key would make 20 and refuse the reply. The same parser still
  // held "Device unknown", so the empty server error also shows that a new parse clears it.
  fields["510"] = "1|ERR|0|0";
  EXPECT_TRUE(Parse(fields)) << parser_.GetParseError();
  EXPECT_EQ(parser_.GetServerError(), "");
}

TEST_F(ParamResponseParserTest, EachCheckRefusesWithItsText) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;  // an empty value removes the key
    const char* error;
  };
  // A case changes just enough to reach its own check. Putting 19 or -1 in place of 18 keeps the
  // count at 19, so the bounds check speaks and not the count. An empty 500 or 510 is counted as a
  // parameter, which gives 20.
  const Case cases[] = {
      {"18 parameters", {{"18", ""}}, "Expected 19 Parms Got 18"},
      {"20 parameters", {{"19", "|AN2|0|9|X"}}, "Expected 19 Parms Got 20"},
      {"answer key without value", {{"500", "-"}}, "Expected 19 Parms Got 20"},
      {"error key without value", {{"510", "-"}}, "Expected 19 Parms Got 20"},
      {"number above 18", {{"18", ""}, {"19", "|AN2|1|300|01"}}, "Parm#: 19 is out of bounds."},
      {"negative number", {{"18", ""}, {"-1", "|AN2|1|300|01"}}, "Parm#: -1 is out of bounds."},
      // Two keys for one number both count and pass, but leave parameter 18 without a value.
      {"number twice", {{"18", ""}, {"04", "|NS1|1|2|0"}}, "Expected 19 Parms Got 18"},
      {"type code",
       {{"1", "MERCHANT ID|NS1|1|8|1"}},
       "Parm#: 1 [MERCHANT ID] Receive Data Type: [NS1] is incorrect expecting: [AN1]."},
      {"type code in lower case",
       {{"1", "|an1|1|8|M1"}},
       "Parm#: 1 [MERCHANT ID] Receive Data Type: [an1] is incorrect expecting: [AN1]."},
      {"minimum", {{"2", "|AN1|2|15|T1"}}, "Parm#: 2 MinLen 2 is incorrect [1]."},
      {"maximum", {{"2", "|AN1|1|16|T1"}}, "Parm#: 2 MaxLen 16 is incorrect [15]."},
      {"maximum missing", {{"2", "|AN1|1"}}, "Parm#: 2 MaxLen  is incorrect [15]."},
      {"value", {{"1", "|AN1|1|8|M-1"}}, "Parm#: 1 failed to Validate (1) [|AN1|1|8|M-1]"},
      {"value with a separator",
       {{"15", "|AN2|1|40|A\x1F"}},
       "Parm#: 15 failed to Validate (1) [|AN2|1|40|A\x1F]"},
      // The refused password is not quoted.
      {"password",
       {{"6", "P|AN2|0|12|thirteen char"}},
       "Parm#: 6 failed to Validate (1) [P|AN2|0|12|********]"},
      {"merchant category 1",
       {{"4", "|NS1|1|2|1"}},
       "Parm#: 4 failed to Validate (2) [|NS1|1|2|1]"},
  };
  for (const Case& c : cases) {
    auto fields = GoodFields();
    for (const auto& [key, value] : c.changes) {
      if (value.empty()) {
        fields.erase(key);
      } else {
        // "-" stands for a key with an empty value, since the empty string already means removal.
        fields[key] = value == "-" ? "" : value;
      }
    }
    ParamResponseParser parser;
    ParamMap result;
    result.Set(99, ParamEntry(ParamType(), "STALE", "x"));
    EXPECT_FALSE(parser.ParseAndValidate(Payload(fields), result)) << c.name;
    EXPECT_EQ(parser.GetParseError(), c.error) << c.name;
    EXPECT_EQ(parser.GetServerError(), "") << c.name;
    EXPECT_EQ(result.Count(), 0u) << c.name;
  }
}

TEST_F(ParamResponseParserTest, EmptyAndMalformedFieldsAreLeftOut) {
  std::string payload = Payload(GoodFields());
  // The additions make empty fields and one without "=". The escape in "\x1Cno" ends where
  // intended because "n" is no hex digit.
  payload = "\x1C\x1Cno equals sign\x1C" + payload + "\x1C";
  EXPECT_TRUE(parser_.ParseAndValidate(payload, result_)) << parser_.GetParseError();
  EXPECT_EQ(result_.Count(), 19u);
}

}  // namespace
}  // namespace qvx

/*
 * Checks the table that turns a host's SRC and URC codes into a readable text. Lookup needs both
 * codes to match: a hit gives the description followed by the codes, a miss gives the codes
 * followed by "(No Further Info)". The first test walks a list of keys for the general form, the
 * next ones compare chosen rows and misses word for word, and the last fills a table a second
 * time.
 */
#include "engine/response_code_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>

namespace qvx {
namespace {

// Each key is two characters of SRC and one of URC, so "B7F" stands for SRC B7 with URC F. The
// literals are joined into one string, so each line but the last must end in a blank or two keys
// would fuse.
constexpr const char* kAllKeys =
    "00A 01C 02A 03A 047 058 06X 07A 08A 09A 10A 11A 0AA 0AC 0BA 0CA 0DA 0EA 0FA 807 80A 818 82S "
    "838 848 857 858 85A 867 86A 877 87A 887 89S 8AS 8BS 8CS 8DS 8ES 8F7 907 90S 91I 92L 937 947 "
    "958 967 977 987 98R 997 9A7 9BR 9CR 9DR 9ER 9F7 A0B A18 A28 A37 A48 A57 A5H A67 A79 A7S A88 "
    "A98 AA7 ABC AC7 ACR AD7 ADR AER AFA AFR B0P B14 B23 B34 B3C B4N B55 B68 B6N B7F B7N B84 B9D "
    "BAU BB4 BC5 BCQ BD8 BDR BE8 BF7 C07 C12 C2K C3J C4K C5J C67 C72 C82 C92 CAM CBC CCC CDE CDH "
    "CEE CEG CFA D08 D1A D21 D2B D3C D42 D47 D48 D5E D6E D77 D87 D9A DAA DBA DC2 DD2 DE2 DFB E07 "
    "E08 E17 E28 E27 E2M E2R E37 E47 E58 E6M E78 E87 E97 EA7 EBM EC8 ED8 ED9 EE8 EEC EFA F02 F03 "
    "F1O F2T F37 F47 F51 F5B F5C F6D F6R F72 F7N F8A F8U F98 F9R FAP FAR FBR FC* FD3 FE2 FFU";

TEST(ResponseCodeTableTest, EveryKeyHasADescriptionEndingInItsCodes) {
  std::istringstream keys(kAllKeys);
  std::string key;
  int count = 0;
  for (; keys >> key; ++count) {
    std::string src = key.substr(0, 2);
    std::string urc = key.substr(2);
    std::string suffix = " SRC=" + src + " URC=" + urc;
    std::string text = GetResponseCodeTable().Lookup(src, urc);
    // Asks for at least four characters of description, and also keeps the subtraction in the next
    // check from going below zero, which is why it must stop the test. A missed key gets past this
    // length check but fails the next one, because its text ends in "(No Further Info)".
    ASSERT_GT(text.size(), suffix.size() + 3) << key;
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << key;
    // Only "00" approves; outside the approval and coupon codes no text may read as one.
    if (src[0] != '0' && src[0] != '1') {
      std::string lower = text;
      // The cast matters because std::tolower is undefined for negative values other than EOF,
      // which a plain char may hold.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(lower.find("approved"), std::string::npos) << key;
      EXPECT_EQ(lower.find("transaction accepted"), std::string::npos) << key;
    }
  }
  // Guards the list itself: a key that is lost, or fused with its neighbour, would otherwise go
  // unnoticed because the loop simply runs fewer times.
  EXPECT_EQ(count, 183);
}

TEST(ResponseCodeTableTest, TellingRowsReadExactly) {
  struct Case {
    const char* src;
    const char* urc;
    const char* text;
  };
  // Some rows share an SRC and differ only by URC, such as 0A with A or C and F0 with 2 or 3, so a
  // lookup that ignored the URC would fail here. Others, like 85 with 8 or A, have the same
  // description under two keys.
  const Case cases[] = {
      {"00", "A", "Approved SRC=00 URC=A"},
      {"0A", "A", "Approved, Partial Amount; received on Inside POS only SRC=0A URC=A"},
      {"06", "X", "Totals were requested on an open batch. SRC=06 URC=X"},
      {"10", "A",
       "Coupon redeemed at POS but Ternquist(r) does not approve of the coupon redemption "
       "SRC=10 URC=A"},
      {"A0", "B", "Communications error SRC=A0 URC=B"},
      {"D3", "C", "Authorizer response: CALL ME SRC=D3 URC=C"},
      {"F1", "O", "Batch is closed out of balance. (Out of Balance batch) SRC=F1 URC=O"},
      {"FA", "P",
       "Default: Rejected by authorizer, pick up card (May be client specific) SRC=FA URC=P"},
      {"8E", "S", "Suspected fraud SRC=8E URC=S"},
      {"0A", "C", "Approved, Partial Amount SRC=0A URC=C"},
      {"0B", "A", "Approved with ID (Applies to Orlan Credit) SRC=0B URC=A"},
      {"0C", "A", "Approved and did not apply for card (Applies to Orlan Credit) SRC=0C URC=A"},
      {"0D", "A", "Approved and did apply for card (Applies to Orlan Credit) SRC=0D URC=A"},
      {"0E", "A", "Accepted SRC=0E URC=A"},
      {"0F", "A", "Successful SRC=0F URC=A"},
      {"85", "8", "Vellmark Data internal use only SRC=85 URC=8"},
      {"85", "A", "Vellmark Data internal use only SRC=85 URC=A"},
      {"86", "A", "Vellmark Data internal use only SRC=86 URC=A"},
      {"A6", "7", "Problem closing batch SRC=A6 URC=7"},
      {"A9", "8", "RZT system ABEND SRC=A9 URC=8"},
      {"B2", "3", "Bank decision: invalid expiration date SRC=B2 URC=3"},
      {"B4", "N", "Bank decision: bad PIN SRC=B4 URC=N"},
      {"B7", "F", "Bank decision: insufficient funds SRC=B7 URC=F"},
      {"D9", "A", "No target for 30 transaction (reversal) SRC=D9 URC=A"},
      {"DA", "A", "Duplicate 30 transaction (reversal) SRC=DA URC=A"},
      {"E6", "M", "Unknown terminal SRC=E6 URC=M"},
      {"EB", "M", "Unknown merchant ID SRC=EB URC=M"},
      {"EF", "A", "Auto-close 90 transaction SRC=EF URC=A"},
      {"F0", "2", "Account Number error, or bad track data or barcode data SRC=F0 URC=2"},
      {"F0", "3", "Account expired SRC=F0 URC=3"},
      {"F2", "T", "Date and time variance more than 90 minutes SRC=F2 URC=T"},
      {"FD", "3", "Expiration date is in the past SRC=FD URC=3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetResponseCodeTable().Lookup(c.src, c.urc), c.text) << c.src << c.urc;
  }
}

TEST(ResponseCodeTableTest, MissesNameTheReceivedCodes) {
  struct Case {
    const char* src;
    const char* urc;
    const char* text;
  };
  // A miss has no blank in front of "SRC=", unlike a hit, where the blank parts the codes from the
  // description. Empty codes are a plain miss too.
  const Case cases[] = {
      {"ZZ", "Q", "SRC=ZZ URC=Q(No Further Info)"},
      {"", "", "SRC= URC=(No Further Info)"},
      {"00", "a", "SRC=00 URC=a(No Further Info)"},  // keys compare case and all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetResponseCodeTable().Lookup(c.src, c.urc), c.text) << c.src << c.urc;
  }
}

TEST(ResponseCodeTableTest, RefillGivesTheSameContent) {
  // A table of its own keeps the refill away from the one that GetResponseCodeTable hands out. The
  // first Lookup comes before any explicit Fill, so a new table must already have its rows.
  ResponseCodeTable table;
  std::string before = table.Lookup("B7", "F");
  table.Fill();
  EXPECT_EQ(table.Lookup("B7", "F"), before);
  // Comparing with `before` alone would also pass if both lookups had missed.
  EXPECT_EQ(table.Lookup("B7", "F"), "Bank decision: insufficient funds SRC=B7 URC=F");
}

}  // namespace
}  // namespace qvx

/*
 * Feeds literal requests through intake and compares the resulting status, return code,
 * transaction type and parsed fields with expected values. Plain field texts are built by editing
 * a few base requests and go through Validate, which calls ProcessRequest directly, while raw
 * frames enter through SetRequest. The terminal type and merchant category are live parameters
 * shared by the whole process, so they have to be set before a request is validated. Smaller tests
 * call the card type, check digit and amount helpers directly. The last test sends mutated and
 * random bytes down both paths.
 */
#include "engine/transaction_request.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/return_codes.h"
#include "engine/transaction.h"
#include "shared/merchant_parameters.h"
#include "support/live_parameters.h"

namespace qvx {
namespace {

// FS ends each field of a request text and also separates the trace text of a frame from its mode.
// STX starts the body, and DC1 and DC2 enclose the key blob.
const std::string kFs = "\x1C";
const std::string kStx = "\x02";
const std::string kDc1 = "\x11";
const std::string kDc2 = "\x12";

// Makes TERMINAL TYPE and MERCHANT CATEGORY of the live set the given values. The store keeps
// its file in a scratch folder of its own.
void SetTerminalParameters(const std::string& terminal_type, const std::string& category) {
  // ASSERT_TRUE returns from this helper only. A failed write marks the test as failed, but the
  // caller carries on with the old parameters.
  ASSERT_TRUE(testing::SetLiveParameters(
      {{kParamTerminalType, terminal_type}, {kParamMerchantCategory, category}}));
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// `base` changed by `edits`: "Key=value" sets a field (appended when new), "-Key" drops it, and
// any other text is added as a field of its own. Fields are joined with FS.
std::string RequestText(const Fields& base, std::initializer_list<std::string> edits = {}) {
  // Edits work on a copy, so the base requests stay unchanged for the next row.
  Fields fields = base;
  std::vector<std::string> extra;
  for (const std::string& edit : edits) {
    // Only the first '=' splits an edit, so "Memo=a=b" sets Memo to "a=b".
    const size_t equals = edit.find('=');
    // The minus test comes before the test for '=', so an edit that starts with '-' drops a field
    // even if it contains '='.
    if (edit[0] == '-') {
      std::erase_if(fields, [&](const auto& field) { return field.first == edit.substr(1); });
    } else if (equals == std::string::npos) {
      // Texts without '=' are held back and end up after all keyed fields, wherever they stand in
      // the edit list.
      extra.push_back(edit);
    } else {
      const std::string key = edit.substr(0, equals);
      const std::string value = edit.substr(equals + 1);
      // A replaced field keeps its place, so changing a value does not also change the field
      // order.
      bool replaced = false;
      for (auto& field : fields) {
        if (field.first == key) {
          field.second = value;
          replaced = true;
        }
      }
      if (!replaced) fields.emplace_back(key, value);
    }
  }
  std::string text;
  // The last field gets an FS too, which lets a test append more fields directly to the result.
  for (const auto& [key, value] : fields) text += key + "=" + value + kFs;
  for (const std::string& field : extra) text += field + kFs;
  return text;
}

// The base of most credit rows. The account passes the check digit test, so a row fails only
// through its own edit.
const Fields kKeyedSale = {
    {"TStream", "Transaction"},     {"MerchantID", "494901"}, {"TranType", "Credit"},
    {"TranCode", "Sale"},           {"InvoiceNo", "1001"},    {"RefNo", "1001"},
    {"AcctNo", "4111111111111111"}, {"ExpDate", "1225"},      {"Purchase", "10.00"},
};

// Track2 stands in for AcctNo and ExpDate. The four digits after '=' are year and month, so 2512
// is read as the expiry 1225.
const Fields kSwipedSale = {
    {"TStream", "Transaction"},
    {"MerchantID", "494901"},
    {"TranType", "Credit"},
    {"TranCode", "Sale"},
    {"InvoiceNo", "1001"},
    {"RefNo", "1001"},
    {"Track2", "5499740000000057=2512101"},
    {"Purchase", "10.00"},
};

// PINBlock and DervdKey are 16 characters each, and the outcome table shows that 15 and 17 are
// refused.
const Fields kDebitSale = {
    {"TStream", "Transaction"},
    {"MerchantID", "494901"},
    {"TranType", "Debit"},
    {"TranCode", "Sale"},
    {"InvoiceNo", "1001"},
    {"RefNo", "1001"},
    {"Track2", "4003000123456781=2512101"},
    {"Purchase", "10.00"},
    {"PINBlock", "0123456789ABCDEF"},
    {"DervdKey", "FEDCBA9876543210"},
};

// Admin requests carry no invoice, reference or card fields, and validation must not ask for them.
const Fields kBatchSummary = {
    {"TStream", "Admin"},
    {"MerchantID", "494901"},
    {"TranType", "Administrative"},
    {"TranCode", "BatchSummary"},
};

// BatchNo and BatchItemCount are required here. Without them the request ends in 100222 or 100223.
const Fields kBatchClose = {
    {"TStream", "Admin"},       {"MerchantID", "494901"}, {"TranType", "Administrative"},
    {"TranCode", "BatchClose"}, {"BatchNo", "7"},         {"BatchItemCount", "3"},
};

// Validates a plain request text as intake does after a successful decryption.
Transaction Validate(const std::string& text) {
  Transaction t;
  t.RequestText = text;
  // Set before the call, so a kError seen by a test can only come from ProcessRequest. A kValid
  // could be left over from here, which is why the tests of outcomes also compare the code and
  // type.
  t.Status = RequestStatus::kValid;
  t.ProcessRequest();
  return t;
}

// GoogleTest builds a new fixture for each test, so every body starts with both parameters at "0",
// and a test that changes them in a loop need not restore them.
class RequestTest : public ::testing::Test {
 protected:
  // The ASSERT inside the helper cannot stand in a constructor itself, because it expands to a
  // return statement. Calling a void function avoids that.
  RequestTest() { SetTerminalParameters("0", "0"); }
};

// One row of the outcome table. `restaurant` selects merchant category "1" instead of "0", and
// `type` is kNone for every row that ends in an error.
struct OutcomeCase {
  const char* name;
  std::string text;
  bool restaurant;
  RequestStatus status;
  int32_t code;
  TransactionType type;
};

TEST_F(RequestTest, EveryReturnCodeOfValidation) {
  constexpr auto kValid = RequestStatus::kValid;
  constexpr auto kError = RequestStatus::kError;
  constexpr auto kNone = TransactionType::kNone;
  // One character over the longest track that is accepted, which is 37.
  const std::string long_track(38, '4');
  // Some rows also fix the order of checks. The request without TranType and InvoiceNo must give
  // 100201, so TranType is tested first, and the empty text gives 4019 because TStream is tested
  // before the other required fields. Limits are tested from both sides where that matters:
  // CashBack 100.00 becomes five digits and passes, while 1000.00 becomes six and gives 100209. A
  // PreAuth with no Authorize counts as a zero amount, 100208, but one with no Purchase gives
  // 100211.
  const OutcomeCase cases[] = {
      {"keyed sale", RequestText(kKeyedSale), false, kValid, 1003, TransactionType::kSale},
      {"swiped sale", RequestText(kSwipedSale), false, kValid, 1003, TransactionType::kSale},
      {"no TStream", RequestText(kKeyedSale, {"-TStream"}), false, kError, 4019, kNone},
      {"TStream other", RequestText(kKeyedSale, {"TStream=Batch"}), false, kError, 100221, kNone},
      {"no MerchantID", RequestText(kKeyedSale, {"-MerchantID"}), false, kError, 4018, kNone},
      {"no TranType before InvoiceNo", RequestText(kKeyedSale, {"-TranType", "-InvoiceNo"}), false,
       kError, 100201, kNone},
      {"TranType EBT", RequestText(kKeyedSale, {"TranType=EBT"}), false, kError, 100201, kNone},
      {"no InvoiceNo", RequestText(kKeyedSale, {"-InvoiceNo"}), false, kError, 4022, kNone},
      {"no RefNo", RequestText(kKeyedSale, {"-RefNo"}), false, kError, 4023, kNone},
      {"no TranCode", RequestText(kKeyedSale, {"-TranCode"}), false, kError, 100219, kNone},
      {"TranCode unknown", RequestText(kKeyedSale, {"TranCode=Refund"}), false, kError, 100219,
       kNone},
      {"TranCode is case-sensitive", RequestText(kKeyedSale, {"TranCode=sale"}), false, kError,
       100219, kNone},
      {"PreAuth not restaurant", RequestText(kKeyedSale, {"TranCode=PreAuth", "Authorize=5.00"}),
       false, kError, 4021, kNone},
      {"Adjust not restaurant", RequestText(kKeyedSale, {"TranCode=Adjust", "AuthCode=1"}), false,
       kError, 4021, kNone},
      {"PreAuthCapture not restaurant",
       RequestText(kKeyedSale, {"TranCode=PreAuthCapture", "AuthCode=1"}), false, kError, 4021,
       kNone},
      {"PreAuth restaurant", RequestText(kKeyedSale, {"TranCode=PreAuth", "Authorize=5.00"}), true,
       kValid, 1003, TransactionType::kPreAuth},
      {"Adjust restaurant", RequestText(kKeyedSale, {"TranCode=Adjust", "AuthCode=A1"}), true,
       kValid, 1003, TransactionType::kPreAuthCapture},
      {"track over 37", RequestText(kSwipedSale, {"Track2=" + long_track}), false, kError, 100212,
       kNone},
      {"no track and no account", RequestText(kKeyedSale, {"-AcctNo"}), false, kError, 100204,
       kNone},
      {"account under 8", RequestText(kKeyedSale, {"AcctNo=4111111"}), false, kError, 100204,
       kNone},
      {"track under 8", RequestText(kSwipedSale, {"Track2=4111=25"}), false, kError, 100204, kNone},
      {"keyed without ExpDate", RequestText(kKeyedSale, {"-ExpDate"}), false, kError, 100205,
       kNone},
      {"ExpDate of 3", RequestText(kKeyedSale, {"ExpDate=125"}), false, kError, 100205, kNone},
      {"no Purchase", RequestText(kKeyedSale, {"-Purchase"}), false, kError, 100211, kNone},
      {"Purchase without cents", RequestText(kKeyedSale, {"Purchase=10"}), false, kError, 100211,
       kNone},
      {"Gratuity invalid", RequestText(kKeyedSale, {"Gratuity=1.5"}), false, kError, 100210, kNone},
      {"Purchase zero", RequestText(kKeyedSale, {"Purchase=0.00"}), false, kError, 100208, kNone},
      {"PreAuth without Authorize", RequestText(kKeyedSale, {"TranCode=PreAuth"}), true, kError,
       100208, kNone},
      {"PreAuth Authorize zero", RequestText(kKeyedSale, {"TranCode=PreAuth", "Authorize=0.00"}),
       true, kError, 100208, kNone},
      {"PreAuth without Purchase",
       RequestText(kKeyedSale, {"TranCode=PreAuth", "Authorize=5.00", "-Purchase"}), true, kError,
       100211, kNone},
      {"check digit", RequestText(kKeyedSale, {"AcctNo=4111111111111112"}), false, kError, 4017,
       kNone},
      {"VoidSale without AuthCode", RequestText(kKeyedSale, {"TranCode=VoidSale"}), false, kError,
       100206, kNone},
      {"VoiceAuth without AuthCode", RequestText(kKeyedSale, {"TranCode=VoiceAuth"}), false, kError,
       100206, kNone},
      {"VoidReturn needs no AuthCode", RequestText(kKeyedSale, {"TranCode=VoidReturn"}), false,
       kValid, 1003, TransactionType::kVoidReturn},
      {"debit sale", RequestText(kDebitSale), false, kValid, 1003, TransactionType::kDebitSale},
      {"debit return", RequestText(kDebitSale, {"TranCode=Return"}), false, kValid, 1003,
       TransactionType::kDebitReturn},
      {"debit VoidSale", RequestText(kDebitSale, {"TranCode=VoidSale"}), false, kError, 100219,
       kNone},
      {"debit no TranCode", RequestText(kDebitSale, {"-TranCode"}), false, kError, 100219, kNone},
      {"debit keyed", RequestText(kDebitSale, {"-Track2", "AcctNo=4003000123456781"}), false,
       kError, 100212, kNone},
      {"debit track under 8", RequestText(kDebitSale, {"Track2=4003=25"}), false, kError, 100212,
       kNone},
      {"debit track over 37", RequestText(kDebitSale, {"Track2=" + long_track}), false, kError,
       100212, kNone},
      {"debit no Purchase", RequestText(kDebitSale, {"-Purchase"}), false, kError, 100211, kNone},
      {"debit CashBack of 5 digits", RequestText(kDebitSale, {"CashBack=100.00"}), false, kValid,
       1003, TransactionType::kDebitSale},
      {"debit CashBack of 6 digits", RequestText(kDebitSale, {"CashBack=1000.00"}), false, kError,
       100209, kNone},
      {"debit CashBack invalid", RequestText(kDebitSale, {"CashBack=1.5"}), false, kError, 100209,
       kNone},
      {"debit zero", RequestText(kDebitSale, {"Purchase=0.00"}), false, kError, 100208, kNone},
      {"debit PINBlock of 15", RequestText(kDebitSale, {"PINBlock=0123456789ABCDE"}), false, kError,
       100213, kNone},
      {"debit no PINBlock", RequestText(kDebitSale, {"-PINBlock"}), false, kError, 100213, kNone},
      {"debit no DervdKey", RequestText(kDebitSale, {"-DervdKey"}), false, kError, 100214, kNone},
      {"debit DervdKey of 17", RequestText(kDebitSale, {"DervdKey=FEDCBA98765432101"}), false,
       kError, 100214, kNone},
      {"batch summary", RequestText(kBatchSummary), false, kValid, 1003,
       TransactionType::kBatchSummary},
      {"batch summary without TranType", RequestText(kBatchSummary, {"-TranType"}), false, kError,
       100219, kNone},
      {"batch summary TranType Credit", RequestText(kBatchSummary, {"TranType=Credit"}), false,
       kError, 100219, kNone},
      {"server version without TranType",
       RequestText(kBatchSummary, {"-TranType", "TranCode=ServerVersion"}), false, kValid, 1003,
       TransactionType::kServerVersion},
      {"admin no TranCode", RequestText(kBatchSummary, {"-TranCode"}), false, kError, 100219,
       kNone},
      {"admin Sale", RequestText(kBatchSummary, {"TranCode=Sale"}), false, kError, 100219, kNone},
      {"batch close", RequestText(kBatchClose), false, kValid, 1003, TransactionType::kBatchClose},
      {"batch close empty BatchNo", RequestText(kBatchClose, {"BatchNo="}), false, kError, 100222,
       kNone},
      {"batch close no BatchNo", RequestText(kBatchClose, {"-BatchNo"}), false, kError, 100222,
       kNone},
      {"batch close no BatchItemCount", RequestText(kBatchClose, {"-BatchItemCount"}), false,
       kError, 100223, kNone},
      {"empty text", "", false, kError, 4019, kNone},
  };
  for (const OutcomeCase& c : cases) {
    // Set for each row, because the parameters are global and would otherwise keep the category of
    // the row before.
    SetTerminalParameters("0", c.restaurant ? "1" : "0");
    const Transaction t = Validate(c.text);
    EXPECT_EQ(t.Status, c.status) << c.name;
    EXPECT_EQ(t.ResultCode, c.code) << c.name;
    EXPECT_EQ(t.Type, c.type) << c.name;
    // TranCode ends up as the name of the resolved type, not the text that was sent. A request
    // with Adjust therefore carries the name of kPreAuthCapture, and a failed one the name of
    // kNone.
    EXPECT_EQ(t.TranCode, TransactionTypeName(c.type)) << c.name;
  }
}

// `user_trace_data` is what must be kept of the frame for the reply, even when the rest of it is
// refused.
struct EnvelopeCase {
  const char* name;
  std::string frame;
  RequestStatus status;
  int32_t code;
  std::string user_trace_data;
};

// A frame is trace text, FS, a mode, STX and the body. The first mode character decides: 'A'
// aborts, '0', '1' and 'E' are each refused with a code of their own, '2' goes on to the key blob,
// and 'X' gives the general 4010. If FS or STX is absent, the whole frame is kept as trace text.
// If STX only stands before FS, the trace text is still cut at FS, but the frame is an error
// rather than an abort.
TEST_F(RequestTest, EnvelopeModes) {
  // Well formed, with an even number of hex digits between the markers, so the row that uses it
  // gets past the format checks and fails on the content of the blob.
  const std::string blob = kDc1 + "0102" + kDc2;
  const EnvelopeCase cases[] = {
      {"no FS", "lane1" + kStx + "2", RequestStatus::kError, 4010, "lane1" + kStx + "2"},
      {"no STX", "lane1" + kFs + "200", RequestStatus::kError, 4010, "lane1" + kFs + "200"},
      {"abort", "lane1" + kFs + "A" + kStx, RequestStatus::kAbort, 4010, "lane1"},
      {"abort with STX first", kStx + "lane1" + kFs + "A", RequestStatus::kError, 4010,
       kStx + "lane1"},
      {"clear text", "t" + kFs + "00" + kStx + "TStream=Admin", RequestStatus::kError, 4005, "t"},
      {"old client", "t" + kFs + "10" + kStx, RequestStatus::kError, 4006, "t"},
      {"weak encryption", "t" + kFs + "E0" + kStx, RequestStatus::kError, 4004, "t"},
      {"unknown mode", "t" + kFs + "X0" + kStx, RequestStatus::kError, 4010, "t"},
      {"no key span", "t" + kFs + "200" + kStx + "ABCD", RequestStatus::kError, 4011, "t"},
      {"DC2 before DC1", "t" + kFs + "200" + kStx + kDc2 + "0102" + kDc1 + "ABCD",
       RequestStatus::kError, 4011, "t"},
      {"empty blob", "t" + kFs + "200" + kStx + kDc1 + kDc2 + "ABCD", RequestStatus::kError, 4011,
       "t"},
      {"odd blob", "t" + kFs + "200" + kStx + kDc1 + "012" + kDc2 + "ABCD", RequestStatus::kError,
       4011, "t"},
      {"blob not accepted", "t" + kFs + "200" + kStx + blob + "ABCD", RequestStatus::kError, 4011,
       "t"},
      {"empty trace text", kFs + "A0" + kStx, RequestStatus::kAbort, 4010, ""},
  };
  for (const EnvelopeCase& c : cases) {
    // A new record for each row, so no trace text or code is carried over from an earlier frame.
    Transaction t;
    t.SetRequest(c.frame);
    EXPECT_EQ(t.Status, c.status) << c.name;
    EXPECT_EQ(t.ResultCode, c.code) << c.name;
    EXPECT_EQ(t.UserTraceData, c.user_trace_data) << c.name;
    // Holds for aborts as well as errors: a frame that was not accepted never has a type.
    EXPECT_EQ(t.Type, TransactionType::kNone) << c.name;
  }
}

// ExtractKeyBlob changes its argument: on success the blob goes to KeyBlob, and the text closes up
// around the gap.
TEST_F(RequestTest, KeyBlobIsCutOutOfTheText) {
  Transaction t;
  std::string text = "ab" + kStx + kDc1 + "A1B2" + kDc2 + "CAFE";
  EXPECT_TRUE(t.ExtractKeyBlob(text));
  EXPECT_EQ(t.KeyBlob, "A1B2");
  // Both markers go with the blob, while the text before and after it, including STX, is
  // untouched.
  EXPECT_EQ(text, "ab" + kStx + "CAFE");

  // The same record is used again on purpose. It still holds "A1B2", so the empty KeyBlob below
  // proves that a failed call clears the old value.
  text = kDc2 + "x" + kDc1 + "y";
  EXPECT_FALSE(t.ExtractKeyBlob(text));
  EXPECT_EQ(t.KeyBlob, "");
}

// Fields are split at FS and then at the first '='. The text repeats keys and adds a bare one to
// show which value survives.
TEST_F(RequestTest, FieldMapRules) {
  // A later key wins, and the last field needs no FS after it.
  const Transaction t =
      Validate(RequestText(kKeyedSale, {"Memo=a=b", "Memo"}) + "OperatorID=first" + kFs +
               "OperatorID=x" + kFs + "InvoiceNo=123456789012345");
  ASSERT_EQ(t.Status, RequestStatus::kValid);
  // The bare "Memo" comes later in the text but has no '=', so it does not replace the value set
  // before it.
  EXPECT_EQ(t.OperatorData.Memo, "a=b");
  EXPECT_EQ(t.OperatorData.OperatorID, "x");
  // The appended InvoiceNo replaces 1001 from the base request. Of its 15 digits the last ten are
  // kept, so 12345 is cut from the front.
  EXPECT_EQ(t.InvoiceNo, "6789012345");

  // With no other Memo in the text, the bare key leaves the field empty, and the request stays
  // valid.
  const Transaction no_memo = Validate(RequestText(kKeyedSale, {"Memo"}));
  EXPECT_EQ(no_memo.OperatorData.Memo, "");
}

// Values that are too long are shortened, not refused. The tail "end" shows which side is cut,
// since it must be missing from the result.
TEST_F(RequestTest, TextFieldsAreCut) {
  // VoidSale is used because it requires an AuthCode, so the cut of that field can be tested in
  // the same request.
  const Transaction t = Validate(RequestText(
      kKeyedSale,
      {"TerminalID=" + std::string(24, 'T') + "end", "Name=" + std::string(30, 'N') + "end",
       "OperatorID=" + std::string(20, 'O') + "end", "Memo=" + std::string(20, 'M') + "end",
       "RefNo=ABCDEFGHIJKLMNOPQRST", "TranCode=VoidSale", "AuthCode=123456789"}));
  ASSERT_EQ(t.Status, RequestStatus::kValid);
  EXPECT_EQ(t.OperatorData.TerminalID, std::string(24, 'T'));
  EXPECT_EQ(t.CardData.Name, std::string(30, 'N'));
  EXPECT_EQ(t.OperatorData.OperatorID, std::string(20, 'O'));
  EXPECT_EQ(t.OperatorData.Memo, std::string(20, 'M'));
  // RefNo is cut from the front, unlike the fields above: of 20 letters the last 16 stay, so A to
  // D are lost.
  EXPECT_EQ(t.RefNo, "EFGHIJKLMNOPQRST");
  // Validation already puts the shortened reference into the host result, before any host has
  // answered.
  EXPECT_EQ(t.HostResult.RefNo, "EFGHIJKLMNOPQRST");
  // The first six of nine characters stay.
  EXPECT_EQ(t.AuthCode, "123456");
  EXPECT_EQ(t.MerchantData.MerchantID, "494901");
}

// Keyed and swiped requests must fill the same card fields. For a keyed one Track2 is built from
// account and expiry, so 1225 becomes "=2512". A swiped one keeps its track as sent and takes the
// expiry from it, ignoring ExpDate, Zip and Address. If the track ends right after 2512, or has no
// separator, ExpDate stays empty and the request is still valid.
TEST_F(RequestTest, CardDataOfKeyedAndSwipedForms) {
  // `has_avs` depends on a Zip that is not empty. An Address sent with an empty Zip is stored
  // without setting the flag, and an Address with no Zip field at all is dropped.
  const struct {
    const char* name;
    std::string text;
    std::string acct_no, exp_date, track2, card_type;
    bool swiped, has_avs;
    std::string zip, address;
  } cases[] = {
      {"keyed", RequestText(kKeyedSale), "4111111111111111", "1225", "4111111111111111=2512",
       "VISA", false, false, "", ""},
      {"keyed with AVS", RequestText(kKeyedSale, {"Zip=12345", "Address=1 Main St"}),
       "4111111111111111", "1225", "4111111111111111=2512", "VISA", false, true, "12345",
       "1 Main St"},
      {"keyed with empty Zip", RequestText(kKeyedSale, {"Zip=", "Address=1 Main St"}),
       "4111111111111111", "1225", "4111111111111111=2512", "VISA", false, false, "", "1 Main St"},
      {"Address without Zip", RequestText(kKeyedSale, {"Address=1 Main St"}), "4111111111111111",
       "1225", "4111111111111111=2512", "VISA", false, false, "", ""},
      {"swiped with data after expiry", RequestText(kSwipedSale), "5499740000000057", "1225",
       "5499740000000057=2512101", "M/C", true, false, "", ""},
      {"swiped ending at expiry", RequestText(kSwipedSale, {"Track2=5499740000000057=2512"}),
       "5499740000000057", "", "5499740000000057=2512", "M/C", true, false, "", ""},
      {"swiped without separator", RequestText(kSwipedSale, {"Track2=5499740000000057"}),
       "5499740000000057", "", "5499740000000057", "M/C", true, false, "", ""},
      {"swiped ignores AVS and ExpDate",
       RequestText(kSwipedSale, {"Zip=12345", "Address=x", "ExpDate=0101"}), "5499740000000057",
       "1225", "5499740000000057=2512101", "M/C", true, false, "", ""},
  };
  for (const auto& c : cases) {
    const Transaction t = Validate(c.text);
    // A failed ASSERT ends the whole test here, since the parsed fields of a refused request say
    // nothing. The EXPECT lines below let the other fields and rows be checked.
    ASSERT_EQ(t.Status, RequestStatus::kValid) << c.name;
    EXPECT_EQ(t.CardData.AcctNo, c.acct_no) << c.name;
    EXPECT_EQ(t.CardData.ExpDate, c.exp_date) << c.name;
    EXPECT_EQ(t.CardData.Track2, c.track2) << c.name;
    EXPECT_EQ(t.CardData.CardType, c.card_type) << c.name;
    EXPECT_EQ(t.AmountData.Swiped, c.swiped) << c.name;
    EXPECT_EQ(t.AmountData.HasAvs, c.has_avs) << c.name;
    EXPECT_EQ(t.CardData.Zip, c.zip) << c.name;
    EXPECT_EQ(t.CardData.Address, c.address) << c.name;
    EXPECT_EQ(t.Kind, MessageKind::kCredit) << c.name;
  }
}

// Amounts are stored as digits without the decimal point, so 10.00 becomes "1000". Authorize is
// normally the sum: 1000 plus a gratuity of 200 gives 1200, and for debit 1000 plus a cash back of
// 2000 gives 3000.
TEST_F(RequestTest, AmountsAndSums) {
  // For a restaurant a valid Authorize field replaces the sum, except on a Return. A PreAuth takes
  // it as sent, so 12.50 stays 1250 although purchase and gratuity add up to 1100.
  const struct {
    const char* name;
    std::string text;
    bool restaurant;
    std::string purchase, gratuity, authorize, cash_back;
  } cases[] = {
      {"purchase only", RequestText(kKeyedSale), false, "1000", "", "1000", ""},
      {"with gratuity", RequestText(kKeyedSale, {"Gratuity=2.00"}), false, "1000", "200", "1200",
       ""},
      {"leading zeros dropped in the sum", RequestText(kKeyedSale, {"Purchase=000.05"}), false,
       "00005", "", "5", ""},
      {"minus sign dropped", RequestText(kKeyedSale, {"Purchase=-10.00"}), false, "1000", "",
       "1000", ""},
      {"restaurant Authorize", RequestText(kKeyedSale, {"Authorize=15.00"}), true, "1000", "",
       "1500", ""},
      {"Authorize elsewhere ignored", RequestText(kKeyedSale, {"Authorize=15.00"}), false, "1000",
       "", "1000", ""},
      {"invalid restaurant Authorize ignored", RequestText(kKeyedSale, {"Authorize=15"}), true,
       "1000", "", "1000", ""},
      {"restaurant Return keeps the sum",
       RequestText(kKeyedSale, {"TranCode=Return", "Authorize=15.00"}), true, "1000", "", "1000",
       ""},
      {"PreAuth", RequestText(kKeyedSale, {"TranCode=PreAuth", "Authorize=12.50", "Gratuity=1.00"}),
       true, "1000", "100", "1250", ""},
      {"debit with cash back", RequestText(kDebitSale, {"CashBack=20.00"}), false, "1000", "",
       "3000", "2000"},
      {"debit cash back only", RequestText(kDebitSale, {"Purchase=0.00", "CashBack=5.00"}), false,
       "000", "", "500", "500"},
  };
  for (const auto& c : cases) {
    // The same request text gives different sums depending on the category, so it is set again for
    // each row.
    SetTerminalParameters("0", c.restaurant ? "1" : "0");
    const Transaction t = Validate(c.text);
    ASSERT_EQ(t.Status, RequestStatus::kValid) << c.name;
    // Purchase keeps its leading zeros, so 000.05 is stored as "00005", while the sum is formatted
    // anew as "5".
    EXPECT_EQ(t.AmountData.Purchase, c.purchase) << c.name;
    EXPECT_EQ(t.AmountData.Gratuity, c.gratuity) << c.name;
    // The debit row with a zero purchase passes because the total counts: 0 plus a cash back of
    // 500 is 500.
    EXPECT_EQ(t.AmountData.Authorize, c.authorize) << c.name;
    EXPECT_EQ(t.AmountData.CashBack, c.cash_back) << c.name;
  }
}

// The accepted form depends on the card type found from the account. The Visa account takes three
// digits or the words None and Illegible, the MasterCard account takes three digits but not None,
// and the Amex account takes four digits.
TEST_F(RequestTest, CvvRulesPerCardType) {
  const struct {
    std::string account;
    std::string cvv;
    bool kept;
  } cases[] = {
      {"4111111111111111", "None", true},  {"4111111111111111", "Illegible", true},
      {"4111111111111111", "123", true},   {"4111111111111111", "1234", false},
      {"4111111111111111", "12a", false},  {"5499740000000057", "None", false},
      {"5499740000000057", "123", true},   {"378282246310005", "1234", true},
      {"378282246310005", "12345", false}, {"6011000990139424", "12", false},
      {"6011000990139424", "", false},
  };
  for (const auto& c : cases) {
    // CVVResult and AVSResult are sent along to show that they reach the host result whether or
    // not the CVV is kept.
    const Transaction t = Validate(RequestText(
        kKeyedSale, {"AcctNo=" + c.account, "CVVData=" + c.cvv, "CVVResult=M", "AVSResult=Y"}));
    // A CVV in the wrong form does not refuse the request; it is only left out.
    ASSERT_EQ(t.Status, RequestStatus::kValid) << c.account << " " << c.cvv;
    EXPECT_EQ(t.AmountData.HasCvv, c.kept) << c.account << " " << c.cvv;
    // A value that is not kept must be blank, so that it cannot be passed on without HasCvv being
    // set.
    EXPECT_EQ(t.CardData.CVVData, c.kept ? c.cvv : "") << c.account << " " << c.cvv;
    EXPECT_EQ(t.HostResult.CVVResult, "M");
    EXPECT_EQ(t.HostResult.AVSResult, "Y");
  }
}

// Terminal type "1" makes a request count as cardholder activated unless AccountSource says
// otherwise. MSR and Contactless switch the flag off, CATMSR and CATContactless switch it on even
// for type "0", and Keyed leaves the terminal type to decide.
TEST_F(RequestTest, CardholderActivatedTerminal) {
  const struct {
    const char* terminal_type;
    const char* account_source;  // nullptr: not sent
    bool is_cat;
  } cases[] = {
      {"0", nullptr, false},       {"1", nullptr, true},  {"1", "MSR", false},
      {"1", "Contactless", false}, {"0", "CATMSR", true}, {"0", "CATContactless", true},
      {"1", "Keyed", true},        {"0", "Keyed", false},
  };
  for (const auto& c : cases) {
    SetTerminalParameters(c.terminal_type, "0");
    // A null source means the field is absent, which is a different case from an empty value. The
    // std::string around the literal is needed because two C strings cannot be added.
    const std::string text =
        c.account_source == nullptr
            ? RequestText(kKeyedSale)
            : RequestText(kKeyedSale, {std::string("AccountSource=") + c.account_source});
    const Transaction t = Validate(text);
    ASSERT_EQ(t.Status, RequestStatus::kValid);
    // Streaming a null C string is undefined, so "-" is printed in its place.
    EXPECT_EQ(t.AmountData.IsCat, c.is_cat)
        << c.terminal_type << " " << (c.account_source ? c.account_source : "-");
  }
}

// Selection is compared with exact case: "checking" gives 'F', the same as no Selection at all.
TEST_F(RequestTest, DebitFields) {
  const struct {
    const char* selection;  // nullptr: not sent
    char account;
  } cases[] = {{"Savings", 'E'}, {"Checking", 'D'}, {"checking", 'F'}, {nullptr, 'F'}};
  for (const auto& c : cases) {
    const Transaction t =
        Validate(c.selection == nullptr
                     ? RequestText(kDebitSale)
                     : RequestText(kDebitSale, {std::string("Selection=") + c.selection}));
    ASSERT_EQ(t.Status, RequestStatus::kValid);
    EXPECT_EQ(t.AmountData.DebitAccount, c.account);
    EXPECT_EQ(t.CardData.AcctNo, "4003000123456781");
    // The track contains 2512, but for debit the expiry is not taken out of it.
    EXPECT_EQ(t.CardData.ExpDate, "");
    EXPECT_EQ(t.CardData.Track2, "4003000123456781=2512101");
    // The account starts with 4, yet the card type is the fixed text "Debit" and not a card brand.
    EXPECT_EQ(t.CardData.CardType, "Debit");
    EXPECT_EQ(t.CardData.PINBlock, "0123456789ABCDEF");
    EXPECT_EQ(t.CardData.DervdKey, "FEDCBA9876543210");
    EXPECT_EQ(t.Kind, MessageKind::kDebit);
    EXPECT_TRUE(t.AmountData.Swiped);
  }
  // No check digit, card type or expiry test for debit; no '=' leaves the account empty.
  const Transaction t = Validate(RequestText(kDebitSale, {"Track2=1234567890"}));
  ASSERT_EQ(t.Status, RequestStatus::kValid);
  // The ten characters of this track pass the length test although no account could be cut from
  // it.
  EXPECT_EQ(t.CardData.AcctNo, "");
}

// The totals of a batch close are optional and loosely checked: only the batch number and item
// count can refuse the request.
TEST_F(RequestTest, BatchCloseTotals) {
  const Transaction t =
      Validate(RequestText(kBatchClose, {"CreditPurchaseCount=012", "CreditPurchaseAmount=123.45",
                                         "DebitReturnAmount=-5.00", "CreditReturnAmount=junk"}));
  ASSERT_EQ(t.Status, RequestStatus::kValid);
  EXPECT_EQ(t.BatchRequest.BatchNo, "7");
  EXPECT_EQ(t.BatchRequest.BatchItemCount, "3");
  // Counts are kept as sent, with the leading zero.
  EXPECT_EQ(t.BatchRequest.CreditPurchaseCount, "012");
  EXPECT_EQ(t.BatchRequest.CreditPurchaseAmount, "12345");
  // The sign is lost along with the point, so -5.00 is stored as "500".
  EXPECT_EQ(t.BatchRequest.DebitReturnAmount, "500");
  // Text that is not an amount is passed through unchanged and does not make the request invalid.
  EXPECT_EQ(t.BatchRequest.CreditReturnAmount, "junk");
  EXPECT_EQ(t.BatchRequest.DebitPurchaseAmount, "");
  EXPECT_EQ(t.TStream, "Admin");
}

// The type follows from the leading digits together with the length, so most ranges have a row
// just outside them. 2720990000000007 is still M/C and 2721000000000006 is not; a number starting
// with 4 is VISA at 13, 16 or 19 digits but OTHER at 14.
TEST(CardRulesTest, CardTypeFromAccount) {
  // The check digit plays no part here: 8100000000000000 adds up to 8, which fails the Luhn test,
  // and is still DCVR. Length limits differ by range, as 13 digits are enough for 622126 but not
  // for 6011. Empty text and text with a letter give OTHER.
  const struct {
    std::string account;
    const char* type;
  } cases[] = {
      {"2221000000000009", "M/C"},
      {"2720990000000007", "M/C"},
      {"2721000000000006", "OTHER"},
      {"222100000000000", "OTHER"},
      {"378282246310005", "AMEX"},
      {"341111111111111", "AMEX"},
      {"351111111111111", "OTHER"},
      {"36000000000000", "DCVR"},
      {"3530111333300000", "DCVR"},
      {"3200000000000000", "OTHER"},
      {"3337000000000000", "DCVR"},
      {"4222222222222", "VISA"},
      {"4111111111111111", "VISA"},
      {"4111111111111111111", "VISA"},
      {"41111111111111", "OTHER"},
      {"5500000000000004", "M/C"},
      {"550000000000000", "OTHER"},
      {"6011000990139424", "DCVR"},
      {"601100099013942", "OTHER"},
      {"6221260000000", "DCVR"},
      {"6011000000000", "OTHER"},
      {"6229260000000", "OTHER"},
      {"6210940000000000000", "DCVR"},
      {"6500000000000002", "DCVR"},
      {"8100000000000000", "DCVR"},
      {"8171990000000000", "DCVR"},
      {"8172000000000000", "OTHER"},
      {"7111111111111111", "OTHER"},
      {"", "OTHER"},
      {"6x11000990139424", "OTHER"},
  };
  for (const auto& c : cases) EXPECT_EQ(CardTypeFromAccount(c.account), c.type) << c.account;
}

TEST(CardRulesTest, LuhnAndDigits) {
  // From the right, every second digit is doubled: the 4 gives 8, seven ones give 14 and the other
  // eight ones add 8. The sum of 30 is a multiple of 10. A last digit of 2 makes it 31.
  EXPECT_TRUE(LuhnCheck("4111111111111111"));
  EXPECT_TRUE(LuhnCheck("378282246310005"));
  EXPECT_TRUE(LuhnCheck("0"));
  EXPECT_FALSE(LuhnCheck("4111111111111112"));
  // An empty text would also add up to 0, as "0" does, so it has to be refused separately.
  EXPECT_FALSE(LuhnCheck(""));
  // These bytes are negative where char is signed, so they test that the sum copes with values
  // below '0'.
  EXPECT_FALSE(LuhnCheck("\xFF\x80"));
  // A non-digit counts by its code: a doubled 'A' is 34, which counts as 3 + 4.
  EXPECT_TRUE(LuhnCheck("A3"));
  // 7 for the doubled 'A' plus 5 is 12, which is not a multiple of 10.
  EXPECT_FALSE(LuhnCheck("A5"));

  EXPECT_TRUE(IsAllDigits("0123456789"));
  // Empty text has no character that fails the test, so a caller that needs at least one digit
  // must check the length itself.
  EXPECT_TRUE(IsAllDigits(""));
  EXPECT_FALSE(IsAllDigits("12 3"));
  EXPECT_FALSE(IsAllDigits("\xB1"));
}

// Signs and the point are removed wherever they stand, and the digits are kept as they are, with
// no rounding or padding.
TEST(CardRulesTest, AmountToDigits) {
  EXPECT_EQ(AmountToDigits("12.34"), "1234");
  // An empty amount turns into zero cents and not into empty text.
  EXPECT_EQ(AmountToDigits(""), "00");
  EXPECT_EQ(AmountToDigits("-1.00"), "100");
  EXPECT_EQ(AmountToDigits("+--.05"), "05");
}

// Whatever the frame or the plain text holds, intake ends in a known state and never throws or
// reads out of bounds (run under the sanitizers by PRESET=debug).
TEST_F(RequestTest, RandomAndMutatedInputEndInAKnownState) {
  // The codes that a refused input may end with. A new return code outside this set and the range
  // below must be added here, or this test fails when an input reaches it.
  std::set<int32_t> codes = {1003, 4004, 4005, 4006, 4010, 4011,
                             4017, 4018, 4019, 4021, 4022, 4023};
  // Takes in the whole range, including codes that no table above expects.
  for (int32_t code = 100201; code <= 100231; ++code) codes.insert(code);
  // Ties status, code and type together: a valid request needs a type and 1003, an abort needs
  // 4010, and an error needs a listed code and no type.
  const auto known = [&](const Transaction& t) {
    switch (t.Status) {
      case RequestStatus::kValid:
        return t.Type != TransactionType::kNone && t.ResultCode == 1003;
      case RequestStatus::kAbort:
        return t.ResultCode == 4010;
      case RequestStatus::kError:
        return codes.count(t.ResultCode) == 1 && t.Type == TransactionType::kNone;
    }
    // Reached only if Status holds a value outside the enumeration, which counts as a failure.
    return false;
  };

  // The seed is fixed and the output of mt19937 is defined by the standard, so a failing round
  // comes back on the next run.
  std::mt19937 random(20260917);
  const std::string seeds[] = {RequestText(kKeyedSale), RequestText(kSwipedSale),
                               RequestText(kDebitSale), RequestText(kBatchClose)};
  // Separators, markers, signs and digits, so that insertions often hit the places where the
  // parser makes decisions.
  const char kAlphabet[] = "=\x1C\x02\x11\x12\x00.-+0123456789ATSVE";
  // The length is passed explicitly because the array contains a zero byte, where a plain C string
  // would end. The 1 taken off is the terminator.
  const std::string alphabet(kAlphabet, sizeof(kAlphabet) - 1);
  for (int round = 0; round < 4000; ++round) {
    // Each of the four seeds is used in 1000 of the 4000 rounds.
    std::string text = seeds[round % 4];
    const int edits = 1 + static_cast<int>(random() % 6);
    // Deletions can use up the text, and the modulo below would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 3) {
        case 0:
          // Removes one to eight characters; erase stops at the end of the text if fewer are left.
          text.erase(at, 1 + random() % 8);
          break;
        case 1:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        default:
          // Any byte value may appear, including zero and those above 127.
          text[at] = static_cast<char>(random() % 256);
          break;
      }
    }
    ASSERT_TRUE(known(Validate(text))) << ::testing::PrintToString(text);

    Transaction framed;
    const std::string frame = "trace" + kFs + "200" + kStx + kDc1 + "0102" + kDc2 + text;
    // Odd rounds send the text inside a frame with trace, mode and key blob. Even rounds send it
    // bare, so SetRequest also meets input that was never built as a frame.
    framed.SetRequest(round % 2 ? frame : text);
    ASSERT_TRUE(known(framed)) << ::testing::PrintToString(frame);
  }

  for (int round = 0; round < 200; ++round) {
    // The first round uses one large input of 32767 bytes. The others have 0 to 599 bytes, so
    // empty input is possible.
    const size_t size = round == 0 ? 32767 : random() % 600;
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() % 256);
    Transaction t;
    t.SetRequest(bytes);
    // Only the first 64 bytes are printed, which keeps the message for the large input readable.
    ASSERT_TRUE(known(t)) << ::testing::PrintToString(bytes.substr(0, 64));
    // The same bytes also go in as plain text, because SetRequest may refuse them before any field
    // is parsed.
    ASSERT_TRUE(known(Validate(bytes))) << ::testing::PrintToString(bytes.substr(0, 64));
  }
}

}  // namespace
}  // namespace qvx

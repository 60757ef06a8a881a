/*
 * Builds host requests from transaction records and compares their text character by character.
 * The expected text is split into literals along the field borders, so a case reads as a layout:
 * the 53-character head, the fields of that form, then two separators. The content also depends on
 * the clock, the merchant parameters and the trace-number file in the working directory, which the
 * fixture or the test arranges first. Building writes the trace number and the message kind back
 * into the record.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "engine/host_fields.h"
#include "engine/transaction.h"
#include "platform/clock.h"
#include "shared/logger.h"
#include "shared/merchant_parameters.h"
#include "shared/stan_counter.h"
#include "support/live_parameters.h"
#include "support/log_and_clock.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

using qvx::testing::ScopedWorkingDirectory;
using qvx::testing::TempDir;

const std::string kFs = "\x1c";
// Two separators in a row close a message; a single one ends a block inside it.
const std::string kEnd = "\x1c\x1c";
const std::string kKeyedVisa = "4111111111111111=2812";  // account, "=", YYMM
// This has 43 characters, more than the 37 of the track field, so the builder has to cut it.
const std::string kLongTrack = "4111111111111111=28121011234567890123456789";

// 4 March 2026, 09:05 local time: date field 030426, time field 0905.
platform::WallTime PinnedTime() { return qvx::testing::LocalWallTime(2026, 3, 4, 9, 5); }

// The merchant parameters live in a file that outlasts every test of this program.
void UseMerchant(const std::string& merchant_id, const std::string& terminal_id) {
  // A fatal assertion leaves only this helper. Called from SetUp, it still keeps the test body
  // from running; called from a test body, that test goes on.
  ASSERT_TRUE(qvx::testing::SetLiveParameters(
      {{kParamMerchantId, merchant_id}, {kParamTerminalId, terminal_id}}));
}

// The 53-character head with the pinned clock and the first trace number of a fresh counter.
std::string Head(const std::string& codes, const std::string& trace = "000001") {
  // The widths are 4 for the merchant ID cut short, 3, 1, 6 for the codes, 6 for the trace number,
  // 6 for the date, 4 for the time, 15 for the terminal ID and 8 for the merchant ID again, 53 in
  // all. The trace number therefore starts at offset 14.
  return "ME12"
         "Z01"
         " " +
         codes + trace +
         "030426"
         "0905"
         "TERM0001       "
         "ME12345 ";
}

Transaction Credit(TransactionType type) {
  Transaction record;
  record.Type = type;
  record.Status = RequestStatus::kValid;
  record.AmountData.Authorize = "1234";
  record.OperatorData.OperatorID = "OP7";
  record.CardData.CardType = "VISA";
  return record;
}

Transaction Swiped(Transaction record, const std::string& track) {
  record.CardData.Track2 = track;
  // The flag also decides the fill: a short swiped track is padded with blanks, a keyed one with
  // "M".
  record.AmountData.Swiped = true;
  return record;
}

Transaction Keyed(Transaction record) {
  record.CardData.Track2 = kKeyedVisa;
  return record;
}

class HostMessageTest : public ::testing::Test {
 protected:
  HostMessageTest() { platform::SetClockForTesting(PinnedTime); }
  // The clock is replaced for the whole process, so it must be given back or later tests would go
  // on seeing the pinned time.
  ~HostMessageTest() override { platform::SetClockForTesting(nullptr); }
  void SetUp() override { UseMerchant("ME12345", "TERM0001"); }

  // Builds in a fresh working directory whose trace-number file holds 0, so the number is 1.
  static std::string Build(Transaction& record) {
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    qvx::testing::WriteFile(kStanFileName, "0\r\r\n");
    EXPECT_TRUE(record.BuildHostRequest());
    return record.HostResult.HostRequest;
  }
};

TEST_F(HostMessageTest, CreditForms) {
  struct Case {
    const char* name;
    std::function<Transaction()> record;
    std::string message;
  };
  const std::string track37 = kLongTrack.substr(0, 37);
  // The 21 characters of account, "=" and expiry plus 16 fill characters make the 37 of the field.
  const std::string keyed37 = kKeyedVisa + std::string(16, 'M');
  // An address block without an address is "AV" and its separator with nothing between them. The
  // operator then follows under "VD".
  const std::string no_avs = "AV" + kFs +
                             "VD"
                             "OP7" +
                             kEnd;
  // In the plain form (N0, NT) sales carry 13 and the preauth 05, and the operator follows "dial".
  // A CVV or an address check switches to the long form (F0, F2), with five characters for the
  // CVV, 40 blanks and the "AV" and "VD" blocks at the end. Returns, voice authorisations and
  // captures have shorter layouts of their own.
  const Case cases[] = {
      {"swiped sale", [&] { return Swiped(Credit(TransactionType::kSale), kLongTrack); },
       Head("N0"
            "NT"
            "13") +
           track37 +
           "C"
           "0001234"
           "A"
           "   "
           "dial"
           "OP7" +
           kEnd},
      {"CAT sale without operator",
       [&] {
         // Without an operator nothing stands between "dial" and the closing separators; the field
         // is not filled with blanks. The CAT flag turns "A" into "C".
         Transaction t = Keyed(Credit(TransactionType::kSale));
         t.AmountData.IsCat = true;
         t.OperatorData.OperatorID = "";
         return t;
       },
       Head("N0"
            "NT"
            "13") +
           keyed37 +
           "C"
           "0001234"
           "C"
           "   "
           "dial" +
           kEnd},
      {"preauth", [&] { return Keyed(Credit(TransactionType::kPreAuth)); },
       Head("N0"
            "NT"
            "05") +
           keyed37 +
           "C"
           "0001234"
           "A"
           "   "
           "dial"
           "OP7" +
           kEnd},
      {"VISA CVV None",
       [&] {
         Transaction t = Keyed(Credit(TransactionType::kSale));
         t.AmountData.HasCvv = true;
         // The field is one leading character and four of text. "None" gives "9None", "Illegible"
         // is cut to "2Ille", and digits take a leading "1" and a blank as fill, so "123" gives
         // "1123 ".
         t.CardData.CVVData = "None";
         return t;
       },
       Head("F0"
            "F2"
            "13") +
           keyed37 +
           "C"
           "0001234"
           "9None"
           "  "
           "A"
           " "
           "dial"
           "FA" +
           std::string(40, ' ') + kFs + no_avs},
      {"VISA CVV Illegible",
       [&] {
         Transaction t = Keyed(Credit(TransactionType::kAuthOnly));
         t.AmountData.HasCvv = true;
         t.CardData.CVVData = "Illegible";
         return t;
       },
       Head("F0"
            "F2"
            "05") +
           keyed37 +
           "C"
           "0001234"
           "2Ille"
           "  "
           "A"
           " "
           "dial"
           "FA" +
           std::string(40, ' ') + kFs + no_avs},
      {"VISA CVV digits",
       [&] {
         Transaction t = Keyed(Credit(TransactionType::kSale));
         t.AmountData.HasCvv = true;
         t.CardData.CVVData = "123";
         return t;
       },
       Head("F0"
            "F2"
            "13") +
           keyed37 +
           "C"
           "0001234"
           "1123 "
           "  "
           "A"
           " "
           "dial"
           "FA" +
           std::string(40, ' ') + kFs + no_avs},
      {"AMEX CVV",
       [&] {
         Transaction t = Keyed(Credit(TransactionType::kSale));
         // For this card type the leading character is a blank, so "1234" gives " 1234".
         t.CardData.CardType = "AMEX";
         t.AmountData.HasCvv = true;
         t.CardData.CVVData = "1234";
         return t;
       },
       Head("F0"
            "F2"
            "13") +
           keyed37 +
           "C"
           "0001234"
           " 1234"
           "  "
           "A"
           " "
           "dial"
           "FA" +
           std::string(40, ' ') + kFs + no_avs},
      {"CVV of a card type without the block",
       [&] {
         Transaction t = Keyed(Credit(TransactionType::kSale));
         // Flag and digits are set, yet the field stays five blanks: the card type decides whether
         // a CVV is sent. The long form is used all the same.
         t.CardData.CardType = "OTHER";
         t.AmountData.HasCvv = true;
         t.CardData.CVVData = "123";
         return t;
       },
       Head("F0"
            "F2"
            "13") +
           keyed37 +
           "C"
           "0001234"
           "     "
           "  "
           "A"
           " "
           "dial"
           "FA" +
           std::string(40, ' ') + kFs + no_avs},
      {"AVS on a CAT",
       [&] {
         Transaction t = Keyed(Credit(TransactionType::kSale));
         t.AmountData.HasAvs = true;
         t.AmountData.IsCat = true;
         // The ten digits are cut to the 9 of the ZIP field, and the 13-character address is
         // filled to 20.
         t.CardData.Zip = "1234567890";
         t.CardData.Address = "1 Main Street";
         return t;
       },
       Head("F0"
            "F2"
            "13") +
           keyed37 +
           "C"
           "0001234"
           "     "
           "  "
           "C"
           " "
           "dial"
           "FA" +
           std::string(40, ' ') + kFs +
           "AV"
           "123456789"
           "1 Main Street       " +
           kFs +
           "VD"
           "OP7" +
           kEnd},
      {"AVS with a long address",
       [&] {
         Transaction t = Keyed(Credit(TransactionType::kSale));
         t.AmountData.HasAvs = true;
         // An empty ZIP gives nine blanks, not an empty field, and the address stops at 20
         // characters, after "Ave".
         t.CardData.Zip = "";
         t.CardData.Address = "12345 North Long Avenue Apt 5";
         return t;
       },
       Head("F0"
            "F2"
            "13") +
           keyed37 +
           "C"
           "0001234"
           "     "
           "  "
           "A"
           " "
           "dial"
           "FA" +
           std::string(40, ' ') + kFs +
           "AV"
           "         "
           "12345 North Long Ave" +
           kFs +
           "VD"
           "OP7" +
           kEnd},
      {"keyed return", [&] { return Keyed(Credit(TransactionType::kReturn)); },
       Head("N0"
            "N0"
            "34") +
           keyed37 +
           "C"
           "0001234"
           "dial"
           "OP7" +
           kEnd},
      {"voice auth with short code",
       [&] {
         // Unlike the swiped sale, this form drops the track data after the expiry and sends 21
         // characters and 16 blanks.
         Transaction t = Swiped(Credit(TransactionType::kVoiceAuth), kLongTrack);
         // A short code is right-aligned in six characters. The "5" and "2" after it are " " and
         // "1" in the capture case; type, card type, swipe and CAT flag all differ between the
         // two, so the pair does not show which input decides.
         t.AuthCode = "AB12";
         t.AmountData.IsCat = true;
         return t;
       },
       Head("N0"
            "N8"
            "11") +
           "4111111111111111=2812" + std::string(16, ' ') +
           "C"
           "0001234"
           "  AB12"
           "5"
           "2"
           "dial"
           "OP7" +
           kEnd},
      {"preauth capture",
       [&] {
         Transaction t = Keyed(Credit(TransactionType::kPreAuthCapture));
         t.CardData.CardType = "M/C";
         t.AuthCode = "123456";
         return t;
       },
       Head("N0"
            "N8"
            "11") +
           keyed37 +
           "C"
           "0001234"
           "123456"
           " "
           "1"
           "dial"
           "OP7" +
           kEnd},
      {"amount wider than its field",
       [&] {
         Transaction t = Keyed(Credit(TransactionType::kReturn));
         // Seven digits fit, and the rightmost ones are kept: 123456789 goes out as 3456789, and
         // the build still succeeds.
         t.AmountData.Authorize = "123456789";
         return t;
       },
       Head("N0"
            "N0"
            "34") +
           keyed37 +
           "C"
           "3456789"
           "dial"
           "OP7" +
           kEnd},
  };
  for (const Case& c : cases) {
    Transaction record = c.record();
    EXPECT_EQ(Build(record), c.message) << c.name;
    EXPECT_EQ(record.Stan, "000001") << c.name;
    EXPECT_EQ(record.Kind, MessageKind::kCredit) << c.name;
  }
}

TEST_F(HostMessageTest, VoidsCarryTheReferenceNumberAsTraceNumber) {
  struct Case {
    TransactionType type;
    const char* ref_no;
    const char* trace;
  };
  // The last six characters are taken first and then zero-padded: "12ABCDEF" becomes "ABCDEF",
  // whose value is 0, hence "000000". Padded as a whole, its leading 12 would count and "ABCDEF"
  // would be sent.
  const Case cases[] = {
      {TransactionType::kVoidSale, "123", "000123"},
      {TransactionType::kVoidSale, "ABCDEF", "000000"},
      {TransactionType::kVoidReturn, "9876543210", "543210"},
      {TransactionType::kVoidReturn, "12ABCDEF", "000000"},  // the last six read as 0
      {TransactionType::kVoidReturn, "", "000000"},
  };
  for (const Case& c : cases) {
    Transaction record = Swiped(Credit(c.type), kLongTrack);
    record.RefNo = c.ref_no;
    EXPECT_EQ(Build(record), Head(std::string("N0"
                                              "N0"
                                              "32"),
                                  c.trace) +
                                 "4111111111111111=2812" + std::string(16, ' ') +
                                 "C"
                                 "0001234"
                                 "dial"
                                 "OP7" +
                                 kEnd)
        << c.ref_no;
    // The counter file holds 0 here too, so a number drawn from it would be 000001, which none of
    // the cases expects.
    EXPECT_EQ(record.Stan, c.trace);
  }
}

TEST_F(HostMessageTest, DebitAndReversalForms) {
  Transaction debit;
  debit.Type = TransactionType::kDebitSale;
  debit.Kind = MessageKind::kDebit;
  debit.CardData.Track2 = "6011000000000004=2812";
  debit.AmountData.Swiped = true;
  debit.AmountData.DebitAccount = 'D';
  debit.AmountData.Authorize = "2500";
  // Cash back goes into six digits of its own, "000500"; the amount field stays 0002500, with
  // nothing added or taken off.
  debit.AmountData.CashBack = "500";
  debit.CardData.DervdKey = "0123456789ABCDEF";
  debit.CardData.PINBlock = "FEDCBA9876543210";
  EXPECT_EQ(Build(debit), Head("N1"
                               "D3"
                               "13") +
                              "6011000000000004=2812" + std::string(16, ' ') +
                              "D"
                              "0002500"
                              "0123456789ABCDEF"
                              "FEDCBA9876543210"
                              "000500"
                              "000000"
                              "dial" +
                              kEnd);
  EXPECT_EQ(debit.Kind, MessageKind::kDebit);

  // Reversal of that sale: the trace number is the sale's, the counter is left alone.
  Transaction reversal = debit;
  // The copy still holds the sale's finished message and kind, so the checks also show that
  // building replaces both.
  reversal.Type = TransactionType::kReversal;
  reversal.OriginalType = TransactionType::kDebitSale;
  reversal.Stan = "000777";
  // The digits after the expiry are dropped, and the key, PIN block and cash back copied from the
  // sale do not appear in the reversal.
  reversal.CardData.Track2 = "6011000000000004=28121019999";
  reversal.OperatorData.OperatorID = "OP7";
  // Build() would write the counter file. This directory starts without one, so its absence
  // afterwards proves that the counter was not asked for a number.
  TempDir dir;
  ScopedWorkingDirectory cwd(dir.path());
  ASSERT_TRUE(reversal.BuildHostRequest());
  EXPECT_EQ(reversal.HostResult.HostRequest, Head("N0"
                                                  "N0"
                                                  "30",
                                                  "000777") +
                                                 "6011000000000004=2812" + std::string(16, ' ') +
                                                 "D"
                                                 "0002500"
                                                 "dIAl"
                                                 "OP7" +
                                                 kEnd);
  EXPECT_EQ(reversal.Stan, "000777");
  EXPECT_EQ(reversal.Kind, MessageKind::kReversal);
  struct stat info {};
  EXPECT_NE(stat("SynchroStan.dat", &info), 0) << "the counter was used";

  // A keyed credit reversal: account character "C", keyed padding.
  Transaction credit_reversal = Keyed(Credit(TransactionType::kReversal));
  credit_reversal.OriginalType = TransactionType::kSale;
  credit_reversal.Stan = "000042";
  ASSERT_TRUE(credit_reversal.BuildHostRequest());
  EXPECT_EQ(credit_reversal.HostResult.HostRequest, Head("N0"
                                                         "N0"
                                                         "30",
                                                         "000042") +
                                                        kKeyedVisa + std::string(16, 'M') +
                                                        "C"
                                                        "0001234"
                                                        "dIAl"
                                                        "OP7" +
                                                        kEnd);
}

TEST_F(HostMessageTest, BatchForms) {
  Transaction summary;
  summary.Type = TransactionType::kBatchSummary;
  std::string message = Build(summary);
  EXPECT_EQ(message, Head("N2"
                          "N2"
                          "96") +
                         "-1"
                         "dial" +
                         kEnd);
  EXPECT_EQ(message.size(), 61u);
  EXPECT_EQ(summary.Kind, MessageKind::kBatchSummary);

  Transaction close;
  close.Type = TransactionType::kBatchClose;
  close.OperatorData.OperatorID = "OP7";  // never sent in a close
  // A one-digit batch number is filled with a blank, not with a zero like the counts and amounts.
  close.BatchRequest.BatchNo = "7";
  // Purchases get 5 digits for a count and 9 for an amount, returns 4 and 7, so 150 gives "00150"
  // but 3 gives "0003". In the message credit comes before debit in both groups.
  close.BatchRequest.CreditPurchaseCount = "150";
  close.BatchRequest.CreditPurchaseAmount = "12345";
  close.BatchRequest.DebitPurchaseCount = "2";
  close.BatchRequest.DebitPurchaseAmount = "500";
  close.BatchRequest.CreditReturnCount = "3";
  close.BatchRequest.CreditReturnAmount = "700";
  close.BatchRequest.DebitReturnCount = "1";
  close.BatchRequest.DebitReturnAmount = "99";
  message = Build(close);
  EXPECT_EQ(message, Head("N2"
                          "N2"
                          "90") +
                         " 7" + std::string(48, '0') +
                         "00150"
                         "000012345"
                         "00002"
                         "000000500" +
                         std::string(22, '0') +
                         "0003"
                         "0000700"
                         "0001"
                         "0000099"
                         "DTP"
                         "00000000"
                         "00500000"
                         "dial" +
                         kEnd);
  // The head takes 53, the batch number 2, zeros 48, purchases 28, zeros 22, returns 22, the part
  // from "DTP" on 19, "dial" 4 and the separators 2.
  EXPECT_EQ(message.size(), 200u);
  EXPECT_EQ(close.Kind, MessageKind::kBatchClose);

  Transaction empty_close;
  // Empty totals become zeros and an empty batch number two blanks, so the length stays 200.
  empty_close.Type = TransactionType::kBatchClose;
  message = Build(empty_close);
  EXPECT_EQ(message, Head("N2"
                          "N2"
                          "90") +
                         "  " + std::string(48 + 28 + 22 + 22, '0') +
                         "DTP"
                         "00000000"
                         "00500000"
                         "dial" +
                         kEnd);
  EXPECT_EQ(message.size(), 200u);
}

TEST_F(HostMessageTest, ShortMerchantIdIsBlankPadded) {
  // Replaces the IDs from SetUp; the next test's SetUp puts them back. The short merchant ID is
  // filled with blanks in both its places, to 4 and to 8 characters.
  UseMerchant("AB", "T1");
  Transaction summary;
  summary.Type = TransactionType::kBatchSummary;
  EXPECT_EQ(Build(summary),
            "AB  "
            "Z01"
            " "
            "N2"
            "N2"
            "96"
            "000001"
            "030426"
            "0905"
            "T1             "
            "AB      "
            "-1"
            "dial" +
                kEnd);
}

TEST_F(HostMessageTest, CounterFailureIsLoggedAndItsNumberUsed) {
  TempDir dir;
  ScopedWorkingDirectory cwd(dir.path());
  ASSERT_EQ(mkdir("QUINTOR_LOGS", 0755), 0);
  ASSERT_EQ(mkdir("SynchroStan.dat", 0755), 0);  // a directory in the way of the file
  // A failing counter goes on in memory after the number it handed out before.
  std::string error;
  // The counter is shared by the whole process, so its number can depend on tests that ran
  // earlier. This call provokes the failure and gives the base from which the next number is
  // worked out.
  const int before = GetStanCounter().Next(error);
  ASSERT_FALSE(error.empty());
  Transaction summary;
  summary.Type = TransactionType::kBatchSummary;
  // The build still returns true: a counter failure shows in the log, not in the result.
  ASSERT_TRUE(summary.BuildHostRequest());
  // After 41 comes 42; after kMaxStan the remainder is 0 and the numbers start again at 1.
  const std::string next = IntToZeroPadded(before % kMaxStan + 1, 6);
  EXPECT_EQ(summary.Stan, next);
  EXPECT_EQ(summary.HostResult.HostRequest.substr(14, 6), next);
  EXPECT_NE(qvx::testing::FlushedLog().find("Synchronized Stan File"), std::string::npos);
}

}  // namespace
}  // namespace qvx

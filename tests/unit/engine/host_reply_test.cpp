/*
 * Checks how a Transaction reads the raw fixed-column text that a host sends back. AuthReply and
 * BatchReply compose such replies, Sent supplies a record as it stands after dispatch, and Parse
 * stores the reply in it, runs ParseHostResponse and returns the changed copy. The message kind of
 * the record decides whether the outcome lands in the authorization fields or in BatchResult. Sent
 * fills some result fields beforehand, so a test can tell an overwritten field from one left
 * alone. The last two tests feed bytes outside printable ASCII and replies of odd lengths.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/transaction.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

using qvx::testing::ScopedWorkingDirectory;
using qvx::testing::TempDir;

// Writes `value` at `pos` of `reply`, growing it with blanks as needed.
void Put(std::string& reply, size_t pos, const std::string& value) {
  // Only a reply that is too short is resized; an unconditional resize would cut off columns
  // already written further right.
  if (reply.size() < pos + value.size()) reply.resize(pos + value.size(), ' ');
  // As many characters are replaced as are written, so columns to the right never shift.
  reply.replace(pos, value.size(), value);
}

// An authorization reply: SRC at 1, reference number at 5, URC at 11, authorization code at 12,
// AVS and CVV results at 20 and 21.
std::string AuthReply(const std::string& src, const std::string& urc, const std::string& avs = " ",
                      const std::string& cvv = " ") {
  // Columns that no call writes, such as 3 and 4, turn into blanks when a later Put grows the
  // text. An empty `avs` works the same way: column 20 becomes a blank once column 21 is handled.
  std::string reply;
  Put(reply, 0, "X");
  Put(reply, 1, src);
  Put(reply, 5, "REF456");
  Put(reply, 11, urc);
  Put(reply, 12, "AUTH01");
  Put(reply, 20, avs);
  Put(reply, 21, cvv);
  Put(reply, 30, "rest of the reply");
  return reply;
}

// The tests fill this struct by position, so a change in the order of the fields silently changes
// what their numbers mean.
struct BatchTotals {
  int credit_purchases;
  int credit_purchase_cents;
  int debit_purchases;
  int debit_purchase_cents;
  int credit_returns;
  int credit_return_cents;
  int debit_returns;
  int debit_return_cents;
};

std::string BatchReply(const std::string& urc, const std::string& batch_no, const BatchTotals& t) {
  std::string reply;
  Put(reply, 1, "0E");
  Put(reply, 11, urc);
  Put(reply, 12, batch_no);
  // Right-aligns a number with blanks: 150 in width 5 becomes two blanks and "150". The text must
  // not be longer than `width`, because the subtraction is unsigned and would wrap round to a huge
  // length.
  auto number = [](int value, int width) {
    std::string text = std::to_string(value);
    return std::string(width - text.size(), ' ') + text;
  };
  Put(reply, 63, number(t.credit_purchases, 5));
  Put(reply, 68, number(t.credit_purchase_cents, 9));
  Put(reply, 77, number(t.debit_purchases, 5));
  Put(reply, 82, number(t.debit_purchase_cents, 9));
  // The debit purchase cents end at column 90 (82 plus 9 characters), so columns 91 to 112 stay
  // blank before the returns begin.
  Put(reply, 113, number(t.credit_returns, 4));
  Put(reply, 117, number(t.credit_return_cents, 7));
  Put(reply, 124, number(t.debit_returns, 4));
  Put(reply, 128, number(t.debit_return_cents, 7));
  return reply;
}

Transaction Sent(TransactionType type, MessageKind kind) {
  Transaction record;
  record.Type = type;
  record.Kind = kind;
  record.Status = RequestStatus::kValid;
  record.State = ProcessingState::kDispatched;
  record.TStream = kind == MessageKind::kBatchSummary || kind == MessageKind::kBatchClose
                       ? "Admin"
                       : "Transaction";
  record.HostResult.RefNo = "REQREF";  // the request's, until an approval replaces it
  // Markers that differ from the upper-case results in the test replies: "a" or "c" after parsing
  // means that the reply's AVS or CVV column was not taken over.
  record.HostResult.AVSResult = "a";
  record.HostResult.CVVResult = "c";
  return record;
}

class HostReplyTest : public ::testing::Test {
 protected:
  HostReplyTest() : cwd_(dir_.path()) {}

  // Works on its own copy of the record. The check on ResponseText means that every reply parsed
  // through here, even an empty one, must also leave an answer for the client.
  static Transaction Parse(Transaction record, const std::string& reply) {
    record.HostResult.HostReply = reply;
    record.ParseHostResponse();
    EXPECT_FALSE(record.ResponseText.empty());
    return record;
  }

  // Members are built in the order they are declared and destroyed in reverse, so `dir_` must stay
  // ahead of `cwd_`: its path is needed to construct `cwd_`, and it has to outlive it.
  TempDir dir_;
  ScopedWorkingDirectory cwd_;
};

TEST_F(HostReplyTest, AuthorizationReplies) {
  struct Case {
    const char* name;
    TransactionType type;
    MessageKind kind;
    bool has_avs;
    bool has_cvv;
    std::string reply;
    bool approved;
    ProcessingState state;
    std::string text;
    std::string auth_code;
    std::string ref_no;
    std::string avs;
    std::string cvv;
  };
  using T = TransactionType;
  using K = MessageKind;
  const ProcessingState kSent = ProcessingState::kDispatched;
  const ProcessingState kReverse = ProcessingState::kReversalRequested;
  // SRC decides the approval: the last row ends at column 8, has no URC at all and still counts as
  // approved, with the columns it lacks read as empty. SRC A0 with URC B requests a reversal for
  // the sale and the debit sale, but not for the void, the PreAuth or a reversal itself.
  const Case cases[] = {
      {"approved sale", T::kSale, K::kCredit, true, true, AuthReply("00", "Q", "Y", "M"), true,
       kSent, "APPROVED", "AUTH01", "REF456", "Y", "M"},
      {"declined sale keeps the request's RefNo", T::kSale, K::kCredit, true, false,
       AuthReply("B7", "F", "N", "P"), false, kSent,
       "Bank decision: insufficient funds SRC=B7 URC=F", "", "REQREF", "N", "c"},
      {"no AVS or CVV asked", T::kSale, K::kCredit, false, false, AuthReply("00", "A", "Y", "M"),
       true, kSent, "APPROVED", "AUTH01", "REF456", "a", "c"},
      {"code without a row", T::kReturn, K::kCredit, false, true, AuthReply("ZZ", "Q", "", "U"),
       false, kSent, "SRC=ZZ URC=Q(No Further Info)", "", "REQREF", "a", "U"},
      {"A0 B asks to reverse a sale", T::kSale, K::kCredit, false, false, AuthReply("A0", "B"),
       false, kReverse, "Communications error SRC=A0 URC=B", "", "REQREF", "a", "c"},
      {"A0 B on a VoidSale", T::kVoidSale, K::kCredit, false, false, AuthReply("A0", "B"), false,
       kSent, "Communications error SRC=A0 URC=B", "", "REQREF", "a", "c"},
      {"A0 B on a PreAuth", T::kPreAuth, K::kCredit, false, false, AuthReply("A0", "B"), false,
       kSent, "Communications error SRC=A0 URC=B", "", "REQREF", "a", "c"},
      {"A0 B on a debit sale, no AVS read", T::kDebitSale, K::kDebit, true, true,
       AuthReply("A0", "B", "Y", "M"), false, kReverse, "Communications error SRC=A0 URC=B", "",
       "REQREF", "a", "c"},
      {"A0 B on a reversal", T::kReversal, K::kReversal, false, false, AuthReply("A0", "B"), false,
       kSent, "Communications error SRC=A0 URC=B", "", "REQREF", "a", "c"},
      {"approved reversal", T::kReversal, K::kReversal, false, false, AuthReply("00", "A"), true,
       kSent, "APPROVED", "AUTH01", "REF456", "a", "c"},
      {"approval cut short", T::kSale, K::kCredit, true, true, "X00  REF4", true, kSent, "APPROVED",
       "", "REF4", "", ""},
  };
  for (const Case& c : cases) {
    Transaction record = Sent(c.type, c.kind);
    // These flags say whether the request asked for the checks. Without them the columns are
    // ignored even when the reply has letters there, as in the "no AVS or CVV asked" row.
    record.AmountData.HasAvs = c.has_avs;
    record.AmountData.HasCvv = c.has_cvv;
    Transaction parsed = Parse(record, c.reply);
    const HostResultFields& result = parsed.HostResult;
    EXPECT_EQ(result.Approved, c.approved) << c.name;
    EXPECT_EQ(result.Captured, c.approved) << c.name;
    EXPECT_FALSE(result.AdminSuccess) << c.name;
    EXPECT_EQ(parsed.State, c.state) << c.name;
    EXPECT_EQ(result.TextResponse, c.text) << c.name;
    EXPECT_EQ(result.AuthCode, c.auth_code) << c.name;
    EXPECT_EQ(result.RefNo, c.ref_no) << c.name;
    EXPECT_EQ(result.AVSResult, c.avs) << c.name;
    EXPECT_EQ(result.CVVResult, c.cvv) << c.name;
  }
}

TEST_F(HostReplyTest, BatchReplies) {
  // Purchases count up and returns count down: 12345 + 0 - 500 - 0 cents gives "118.45", and the
  // items add up to 150 + 0 + 2 + 0 = 152.
  const BatchTotals totals{150, 12345, 0, 0, 2, 500, 0, 0};
  // Returns outweigh purchases here, so the net total is negative: 1000 + 250 - 7000 - 5 = -5755
  // cents, written "-57.55", over 1 + 2 + 3 + 1 = 7 items.
  const BatchTotals returns_heavy{1, 1000, 2, 250, 3, 7000, 1, 5};
  const BatchTotals none{0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    MessageKind kind;
    std::string reply;
    bool accepted;
    std::string text;
    std::string batch_no;
    std::string item_count;
    std::string net_total;
    std::string credit_purchase_amount;
    std::string credit_return_count;
  };
  using K = MessageKind;
  // A summary answered with URC A belongs to a batch that is already closed, so the result
  // describes the next one: number 07 becomes 08, 99 wraps to 00, and the reported totals give way
  // to zeros. A close with the same URC keeps the number and the totals. A refused reply leaves
  // the batch fields empty.
  const Case cases[] = {
      {"summary of an open batch", K::kBatchSummary, BatchReply("X", "07", totals), true, "", "07",
       "152", "118.45", "123.45", "2"},
      {"summary after the close", K::kBatchSummary, BatchReply("A", "07", totals), true, "", "08",
       "0", ".00", ".00", "0"},
      {"summary after the close of batch 99", K::kBatchSummary, BatchReply("A", "99", totals), true,
       "", "00", "0", ".00", ".00", "0"},
      {"summary out of balance", K::kBatchSummary, BatchReply("O", "07", returns_heavy), true, "",
       "07", "7", "-57.55", "10.00", "3"},
      {"summary refused", K::kBatchSummary, BatchReply("Q", "07", totals), false,
       "SRC=0E URC=Q(No Further Info)", "", "", "", "", ""},
      {"close in balance", K::kBatchClose, BatchReply("A", "07", totals), true,
       "Batch Closed In Balance", "07", "152", "118.45", "123.45", "2"},
      {"close out of balance", K::kBatchClose, BatchReply("O", "12", none), true,
       "Batch Closed Out Of Balance", "12", "0", ".00", ".00", "0"},
      {"close of an open batch", K::kBatchClose, "X06        X07", false,
       "Totals were requested on an open batch. SRC=06 URC=X", "", "", "", "", ""},
      {"accepted without totals", K::kBatchClose, "X0E        A07", true, "Batch Closed In Balance",
       "07", "0", ".00", ".00", "0"},
  };
  for (const Case& c : cases) {
    TransactionType type =
        c.kind == K::kBatchSummary ? TransactionType::kBatchSummary : TransactionType::kBatchClose;
    Transaction parsed = Parse(Sent(type, c.kind), c.reply);
    const BatchResultFields& batch = parsed.HostResult.BatchResult;
    EXPECT_EQ(parsed.HostResult.AdminSuccess, c.accepted) << c.name;
    EXPECT_FALSE(parsed.HostResult.Approved) << c.name;
    EXPECT_EQ(batch.TextResponse, c.text) << c.name;
    EXPECT_EQ(batch.BatchNo, c.batch_no) << c.name;
    EXPECT_EQ(batch.BatchItemCount, c.item_count) << c.name;
    EXPECT_EQ(batch.NetBatchTotal, c.net_total) << c.name;
    EXPECT_EQ(batch.CreditPurchaseAmount, c.credit_purchase_amount) << c.name;
    EXPECT_EQ(batch.CreditReturnCount, c.credit_return_count) << c.name;
    EXPECT_EQ(parsed.State, ProcessingState::kDispatched) << c.name;
  }

  // Covers the fields that the table does not compare. The four amounts all differ, so a column
  // read in place of another shows up; amounts below one unit have no leading zero, as 5 cents
  // gives ".05".
  Transaction open = Parse(Sent(TransactionType::kBatchSummary, K::kBatchSummary),
                           BatchReply("X", "07", returns_heavy));
  const BatchResultFields& batch = open.HostResult.BatchResult;
  EXPECT_EQ(batch.CreditPurchaseCount, "1");
  EXPECT_EQ(batch.DebitPurchaseCount, "2");
  EXPECT_EQ(batch.DebitPurchaseAmount, "2.50");
  EXPECT_EQ(batch.CreditReturnAmount, "70.00");
  EXPECT_EQ(batch.DebitReturnCount, "1");
  EXPECT_EQ(batch.DebitReturnAmount, ".05");
}

TEST_F(HostReplyTest, ControlAndHighBytesReadAsBlanks) {
  std::string reply = AuthReply("00", "A");
  reply[0] = '\0';
  reply[3] = '\x85';
  reply[4] = '\x1f';
  reply[14] = '\xff';  // inside the authorization code
  // DEL is above 0x20 and is not negative as a signed char, so it has to survive; the expected
  // text below leaves this position as it is.
  reply[22] = '\x7f';
  Transaction parsed = Parse(Sent(TransactionType::kSale, MessageKind::kCredit), reply);
  EXPECT_TRUE(parsed.HostResult.Approved);
  EXPECT_EQ(parsed.HostResult.AuthCode, "AU H01");
  // The stored reply itself is cleaned, one blank for each replaced byte, which keeps every column
  // in its place.
  std::string cleaned = reply;
  cleaned[0] = cleaned[3] = cleaned[4] = cleaned[14] = ' ';
  EXPECT_EQ(parsed.HostResult.HostReply, cleaned);
}

TEST_F(HostReplyTest, AnyReplyTextParses) {
  std::string binary;
  for (int i = 0; i < 1024; ++i) binary += static_cast<char>(i % 256);
  std::string large(64 * 1024, '\0');
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (char& c : large) c = static_cast<char>(random() & 0xff);
  const std::string replies[] = {"", "0", "X00", "X0E        ", binary, large};
  const MessageKind kinds[] = {MessageKind::kCredit, MessageKind::kDebit,
                               MessageKind::kBatchSummary, MessageKind::kBatchClose,
                               MessageKind::kReversal};
  for (const std::string& reply : replies) {
    for (MessageKind kind : kinds) {
      Transaction parsed = Parse(Sent(TransactionType::kSale, kind), reply);
      for (char c : parsed.HostResult.HostReply) {
        // As signed chars, bytes from 0x80 up are negative, so one comparison rejects both control
        // and high bytes whatever the signedness of plain char. ASSERT ends the test at the first
        // bad byte instead of reporting thousands.
        ASSERT_GE(static_cast<signed char>(c), 0x20);
      }
      EXPECT_EQ(parsed.HostResult.HostReply.size(), reply.size());
    }
  }
  // With nothing to read, both codes are empty, and the lookup text still names them.
  Transaction empty = Parse(Sent(TransactionType::kSale, MessageKind::kCredit), "");
  EXPECT_FALSE(empty.HostResult.Approved);
  EXPECT_EQ(empty.HostResult.TextResponse, "SRC= URC=(No Further Info)");
}

}  // namespace
}  // namespace qvx

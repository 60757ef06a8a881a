/*
 * Checks the XML answers that a Transaction builds for its client, byte for byte. Small builder
 * functions make records in typical end states, and each has a document written out by hand that
 * BuildResponseDocument must reproduce. Around that document goes a frame of control characters,
 * which Payload checks and strips. Errors take another path: BuildErrorResponse turns the result
 * code into a code and text in a lone CmdResponse element. Further tests cover masking, the choice
 * of authorization code and amount lines, parsing by a real XML parser, and what the log shows.
 */
#include "engine/responses.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/return_codes.h"
#include "engine/transaction.h"
#include "platform/clock.h"
#include "shared/logger.h"
#include "support/log_and_clock.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

using qvx::testing::ScopedWorkingDirectory;
using qvx::testing::TempDir;
using qvx::testing::WriteFile;

// Line ends and tabs are part of the expected bytes. These two strings must stay above the
// document constants, which are built from them during static initialization in the order of
// definition.
const std::string kHead = "<?xml version=\"1.0\"?>\r\n<RStream>\r\n";
const std::string kTail = "</RStream>\r\n";

// Builds the expected element apart from the code under test. The values go in exactly as given,
// so `code` must already have its six digits.
std::string CmdElement(const std::string& origin, const std::string& code,
                       const std::string& status, const std::string& text,
                       const std::string& trace) {
  return "\t<CmdResponse>\r\n"
         "\t\t<ResponseOrigin>" +
         origin +
         "</ResponseOrigin>\r\n"
         "\t\t<QVXXReturnCode>" +
         code +
         "</QVXXReturnCode>\r\n"
         "\t\t<CmdStatus>" +
         status +
         "</CmdStatus>\r\n"
         "\t\t<TextResponse>" +
         text +
         "</TextResponse>\r\n"
         "\t\t<UserTraceData>" +
         trace +
         "</UserTraceData>\r\n"
         "\t</CmdResponse>\r\n";
}

// The payload of a client frame, checking the frame around it.
std::string Payload(const std::string& frame, char mode) {
  // The shortest frame has six characters: FS, the mode, "00", STX and ETX around an empty
  // payload.
  EXPECT_GE(frame.size(), 6u);
  // EXPECT only records a failure and goes on, so this return is needed to keep the accesses below
  // within the frame.
  if (frame.size() < 6) return "";
  EXPECT_EQ(frame.substr(0, 5), std::string("\x1C") + mode + "00\x02");
  EXPECT_EQ(frame.back(), '\x03');
  // Drops the five characters in front and the ETX at the end, hence size minus 6.
  return frame.substr(5, frame.size() - 6);
}

// The base record for the sale and PreAuth tests, which change only what differs. Card number,
// expiry and CVV are in the clear here, so any masking seen in an answer was done while building
// it.
Transaction ApprovedSale() {
  Transaction t;
  t.Status = RequestStatus::kValid;
  t.Type = TransactionType::kSale;
  t.TranCode = "Sale";
  t.TStream = "Transaction";
  t.UserTraceData = "lane1";
  t.Requester = "192.168.1.20:0012";
  t.MerchantData.MerchantID = "494901";
  t.OperatorData.TerminalID = "T01";
  t.OperatorData.OperatorID = "op7";
  t.CardData.AcctNo = "4111111111111111";
  t.CardData.ExpDate = "1225";
  t.CardData.CardType = "VISA";
  t.CardData.CVVData = "123";
  t.InvoiceNo = "1001";
  t.RefNo = "1001";
  // Amounts are held as cents in text form and written with a decimal point: "1000" becomes 10.00,
  // and 1000 + 150 makes the authorized 1150, or 11.50.
  t.AmountData.Purchase = "1000";
  t.AmountData.Gratuity = "150";
  t.AmountData.Authorize = "1150";
  t.HostResult.Approved = true;
  t.HostResult.Captured = true;
  t.HostResult.AuthCode = "A1B2C3";
  // Differs from the request's own number 1001, so the expected RefNo of 004711 proves that the
  // answer uses the host's value.
  t.HostResult.RefNo = "004711";
  t.HostResult.TextResponse = "APPROVED";
  t.HostResult.AVSResult = "Y";
  t.HostResult.CVVResult = "M";
  return t;
}

// The CVV appears only as its check result, never as the value sent. The account number keeps its
// last four digits, while the expiry date is masked in full.
const std::string kApprovedSaleDocument =
    kHead + CmdElement("Processor", "000000", "Approved", "APPROVED", "lane1") +
    "\t<TranResponse>\r\n"
    "\t\t<MerchantID>494901</MerchantID>\r\n"
    "\t\t<TerminalID>T01</TerminalID>\r\n"
    "\t\t<AcctNo>XXXXXXXXXXXX1111</AcctNo>\r\n"
    "\t\t<ExpDate>XXXX</ExpDate>\r\n"
    "\t\t<CardType>VISA</CardType>\r\n"
    "\t\t<TranCode>Sale</TranCode>\r\n"
    "\t\t<AuthCode>A1B2C3</AuthCode>\r\n"
    "\t\t<CaptureStatus>Captured</CaptureStatus>\r\n"
    "\t\t<RefNo>004711</RefNo>\r\n"
    "\t\t<InvoiceNo>1001</InvoiceNo>\r\n"
    "\t\t<AVSResult>Y</AVSResult>\r\n"
    "\t\t<CVVResult>M</CVVResult>\r\n"
    "\t\t<OperatorID>op7</OperatorID>\r\n"
    "\t\t<Amount>\r\n"
    "\t\t\t<Purchase>10.00</Purchase>\r\n"
    "\t\t\t<Gratuity>1.50</Gratuity>\r\n"
    "\t\t\t<Authorize>11.50</Authorize>\r\n"
    "\t\t</Amount>\r\n"
    "\t</TranResponse>\r\n" +
    kTail;

// Clears what an approval would have set. Empty values get no line in the document, so AuthCode,
// the AVS and CVV results and OperatorID vanish, CaptureStatus goes with the Captured flag, and
// the memo appears.
Transaction DeclinedSale() {
  Transaction t = ApprovedSale();
  t.HostResult.Approved = false;
  t.HostResult.Captured = false;
  t.HostResult.AuthCode.clear();
  t.HostResult.RefNo = "1001";
  t.HostResult.TextResponse = "Bank decision: insufficient funds SRC=B7 URC=F";
  t.HostResult.AVSResult.clear();
  t.HostResult.CVVResult.clear();
  t.OperatorData.OperatorID.clear();
  t.OperatorData.Memo = "table 4";
  return t;
}

const std::string kDeclinedSaleDocument =
    kHead +
    CmdElement("Processor", "000000", "Declined", "Bank decision: insufficient funds SRC=B7 URC=F",
               "lane1") +
    "\t<TranResponse>\r\n"
    "\t\t<MerchantID>494901</MerchantID>\r\n"
    "\t\t<TerminalID>T01</TerminalID>\r\n"
    "\t\t<AcctNo>XXXXXXXXXXXX1111</AcctNo>\r\n"
    "\t\t<ExpDate>XXXX</ExpDate>\r\n"
    "\t\t<CardType>VISA</CardType>\r\n"
    "\t\t<TranCode>Sale</TranCode>\r\n"
    "\t\t<RefNo>1001</RefNo>\r\n"
    "\t\t<InvoiceNo>1001</InvoiceNo>\r\n"
    "\t\t<Memo>table 4</Memo>\r\n"
    "\t\t<Amount>\r\n"
    "\t\t\t<Purchase>10.00</Purchase>\r\n"
    "\t\t\t<Gratuity>1.50</Gratuity>\r\n"
    "\t\t\t<Authorize>11.50</Authorize>\r\n"
    "\t\t</Amount>\r\n"
    "\t</TranResponse>\r\n" +
    kTail;

// Captured stays true from the sale, yet the expected document has no CaptureStatus line: a
// PreAuth leaves it out whatever the flag says.
Transaction ApprovedPreAuth() {
  Transaction t = ApprovedSale();
  t.Type = TransactionType::kPreAuth;
  t.TranCode = "PreAuth";
  // Resets all the card fields, so that the expiry date is empty and its line must be missing from
  // the document.
  t.CardData = {};
  t.CardData.AcctNo = "5499740000000057";
  t.CardData.CardType = "M/C";
  t.AmountData.Gratuity.clear();
  t.AmountData.Authorize = "1500";
  t.HostResult.AVSResult.clear();
  t.HostResult.CVVResult.clear();
  return t;
}

const std::string kApprovedPreAuthDocument =
    kHead + CmdElement("Processor", "000000", "Approved", "APPROVED", "lane1") +
    "\t<TranResponse>\r\n"
    "\t\t<MerchantID>494901</MerchantID>\r\n"
    "\t\t<TerminalID>T01</TerminalID>\r\n"
    "\t\t<AcctNo>XXXXXXXXXXXX0057</AcctNo>\r\n"
    "\t\t<CardType>M/C</CardType>\r\n"
    "\t\t<TranCode>PreAuth</TranCode>\r\n"
    "\t\t<AuthCode>A1B2C3</AuthCode>\r\n"
    "\t\t<RefNo>004711</RefNo>\r\n"
    "\t\t<InvoiceNo>1001</InvoiceNo>\r\n"
    "\t\t<OperatorID>op7</OperatorID>\r\n"
    "\t\t<Amount>\r\n"
    "\t\t\t<Purchase>10.00</Purchase>\r\n"
    "\t\t\t<Authorize>15.00</Authorize>\r\n"
    "\t\t</Amount>\r\n"
    "\t</TranResponse>\r\n" +
    kTail;

// A batch record whose host result is still untouched; the two functions below add an accepted and
// a refused outcome.
Transaction BatchClose() {
  Transaction t;
  t.Status = RequestStatus::kValid;
  t.Type = TransactionType::kBatchClose;
  t.TranCode = "BatchClose";
  t.TStream = "Admin";
  t.Kind = MessageKind::kBatchClose;
  t.UserTraceData = "lane2";
  t.MerchantData.MerchantID = "494901";
  t.OperatorData.TerminalID = "T01";
  t.OperatorData.OperatorID = "mgr";
  return t;
}

Transaction BatchClosedInBalance() {
  Transaction t = BatchClose();
  // This flag, not Approved, makes the status word "Success" for a batch. The refused summary
  // leaves it unset and gets "Error".
  t.HostResult.AdminSuccess = true;
  BatchResultFields& batch = t.HostResult.BatchResult;
  // The text of a batch answer is taken from BatchResult, not from the TextResponse of the host
  // result that sales use.
  batch.TextResponse = "Batch Closed In Balance";
  // The figures agree with each other: 150 + 2 items make 152, and 123.45 - 5.00 gives 118.45.
  // They are already formatted, so the document copies them unchanged.
  batch.BatchNo = "07";
  batch.BatchItemCount = "152";
  batch.NetBatchTotal = "118.45";
  batch.CreditPurchaseCount = "150";
  batch.CreditPurchaseAmount = "123.45";
  batch.CreditReturnCount = "2";
  batch.CreditReturnAmount = "5.00";
  batch.DebitPurchaseCount = "0";
  batch.DebitPurchaseAmount = ".00";
  batch.DebitReturnCount = "0";
  batch.DebitReturnAmount = ".00";
  return t;
}

// Zero counts and amounts are still written, since "0" and ".00" are not empty texts.
const std::string kBatchClosedDocument =
    kHead + CmdElement("Processor", "000000", "Success", "Batch Closed In Balance", "lane2") +
    "\t<BatchClose>\r\n"
    "\t\t<MerchantID>494901</MerchantID>\r\n"
    "\t\t<TerminalID>T01</TerminalID>\r\n"
    "\t\t<OperatorID>mgr</OperatorID>\r\n"
    "\t\t<BatchNo>07</BatchNo>\r\n"
    "\t\t<BatchItemCount>152</BatchItemCount>\r\n"
    "\t\t<NetBatchTotal>118.45</NetBatchTotal>\r\n"
    "\t\t<CreditPurchaseCount>150</CreditPurchaseCount>\r\n"
    "\t\t<CreditPurchaseAmount>123.45</CreditPurchaseAmount>\r\n"
    "\t\t<CreditReturnCount>2</CreditReturnCount>\r\n"
    "\t\t<CreditReturnAmount>5.00</CreditReturnAmount>\r\n"
    "\t\t<DebitPurchaseCount>0</DebitPurchaseCount>\r\n"
    "\t\t<DebitPurchaseAmount>.00</DebitPurchaseAmount>\r\n"
    "\t\t<DebitReturnCount>0</DebitReturnCount>\r\n"
    "\t\t<DebitReturnAmount>.00</DebitReturnAmount>\r\n"
    "\t</BatchClose>\r\n" +
    kTail;

Transaction RefusedBatchSummary() {
  Transaction t = BatchClose();
  t.Type = TransactionType::kBatchSummary;
  t.TranCode = "BatchSummary";
  t.Kind = MessageKind::kBatchSummary;
  t.HostResult.BatchResult.TextResponse = "Unknown merchant ID SRC=EB URC=M";
  return t;
}

// The return code stays 000000 and the origin is Processor even though the status is "Error",
// because the refusal came from the host. The empty batch figures are left out.
const std::string kRefusedBatchDocument =
    kHead +
    CmdElement("Processor", "000000", "Error", "Unknown merchant ID SRC=EB URC=M", "lane2") +
    "\t<BatchSummary>\r\n"
    "\t\t<MerchantID>494901</MerchantID>\r\n"
    "\t\t<TerminalID>T01</TerminalID>\r\n"
    "\t\t<OperatorID>mgr</OperatorID>\r\n"
    "\t</BatchSummary>\r\n" +
    kTail;

// Answers of processed records are logged: each test runs in a scratch working directory.
class ResponseDocumentTest : public ::testing::Test {
 protected:
  ResponseDocumentTest() : cwd_(dir_.path()) {}

  // Must be declared before `cwd_`, whose construction uses its path.
  TempDir dir_;
  ScopedWorkingDirectory cwd_;
};

TEST_F(ResponseDocumentTest, GoldenDocuments) {
  const struct {
    const char* name;
    Transaction record;
    const std::string& document;
  } cases[] = {
      {"approved sale", ApprovedSale(), kApprovedSaleDocument},
      {"declined sale", DeclinedSale(), kDeclinedSaleDocument},
      {"approved PreAuth", ApprovedPreAuth(), kApprovedPreAuthDocument},
      {"batch closed in balance", BatchClosedInBalance(), kBatchClosedDocument},
      {"refused batch", RefusedBatchSummary(), kRefusedBatchDocument},
  };
  // Copies each row because the table is const, while building an answer can change the record, as
  // the test of the authorization code shows.
  for (auto c : cases) EXPECT_EQ(c.record.BuildResponseDocument(), c.document) << c.name;
}

TEST_F(ResponseDocumentTest, GoldenErrorAnswers) {
  Transaction error;
  error.UserTraceData = "lane1";
  error.ResultCode = ReturnCode::kFieldPurchase;
  // Starts from a valid status, so that the change to kError can be seen afterwards.
  error.Status = RequestStatus::kValid;
  const std::string frame = error.BuildErrorResponse();
  // The returned frame is also stored in the record, so both ways of getting it must agree.
  EXPECT_EQ(frame, error.GetResponse());
  EXPECT_EQ(error.Status, RequestStatus::kError);
  EXPECT_EQ(
      Payload(frame, '0'),
      kHead + CmdElement("Server", "100211", "Error", "Invalid Field - Purchase Amount", "lane1") +
          kTail);

  // Without a usable session key the processed answer cannot be encrypted: a clear 4020 answer
  // goes out instead, and the record keeps its result.
  Transaction approved = ApprovedSale();
  // A code other than 4020 is set beforehand, so the checks below can tell that the code sent to
  // the client was not written into the record.
  approved.ResultCode = ReturnCode::kInvalidCommandFormat;
  const std::string fallback = approved.BuildResponse("ignored");
  EXPECT_EQ(approved.Status, RequestStatus::kError);
  EXPECT_EQ(approved.ResultCode, ReturnCode::kInvalidCommandFormat);
  // The sale did go through at the host; failing to encrypt the answer must not turn it into a
  // decline in the record.
  EXPECT_TRUE(approved.HostResult.Approved);
  EXPECT_EQ(fallback, approved.GetResponse());
  EXPECT_EQ(
      Payload(fallback, '0'),
      kHead +
          CmdElement("Server", "004020", "Error",
                     "Internal Server Error! Could Not Encrypt Response CALL PROVIDER.", "lane1") +
          kTail);
}

// Codes are sent with six digits, so 1010 becomes "001010". A code without a row is sent as
// 008888, and the record's ResultCode is changed to 8888 as well, which `code_after` checks. Code
// 4003 takes its text from LinkErrorText and stays empty when there is none.
TEST_F(ResponseDocumentTest, ErrorCodesAndTexts) {
  const struct {
    int32_t code;
    const char* link_error_text;
    const char* sent_code;
    const char* text;
    int32_t code_after;
  } cases[] = {
      {100211, "", "100211", "Invalid Field - Purchase Amount", 100211},
      {100223, "", "100223", "Invalid Field - Batch Item Count.", 100223},
      {1010, "", "001010", "User Abort.", 1010},
      {1003, "", "001003", "Invalid Command Format.", 1003},
      {4003, "", "004003", "", 4003},
      {4003, "Connect failed: 111", "004003", "Connect failed: 111", 4003},
      {4011, "", "004011", "Error occured while decrypting request.", 4011},
      {4024, "", "004024",
       "Internal Server Error - Auth Thread Failed to Start Retry Trans/Restart Zentrix!", 4024},
      {1000, "", "008888", "Error to be defined.", 8888},
      {4012, "", "008888", "Error to be defined.", 8888},
      {100230, "", "008888", "Error to be defined.", 8888},
      {0, "", "008888", "Error to be defined.", 8888},
  };
  for (const auto& c : cases) {
    Transaction t;
    t.UserTraceData = "<lane & 1>";
    t.ResultCode = c.code;
    t.HostResult.LinkErrorText = c.link_error_text;
    EXPECT_EQ(Payload(t.BuildErrorResponse(), '0'),
              kHead + CmdElement("Server", c.sent_code, "Error", c.text, "<lane & 1>") + kTail)
        << c.code;
    EXPECT_EQ(t.ResultCode, c.code_after) << c.code;
  }

  // Every code that intake or the host link sets has a row of its own.
  for (int32_t code :
       {1003,   1010,   4004,   4005,   4006,   4010,   4011,   4017,   4018,   4019,   4020,
        4021,   4022,   4023,   4024,   4027,   100201, 100204, 100205, 100206, 100208, 100209,
        100210, 100211, 100212, 100213, 100214, 100219, 100221, 100222, 100223}) {
    // Both checks are needed: the first shows that a row exists, the second that it has some text.
    std::string text;
    EXPECT_TRUE(ReturnCode::FindText(code, text)) << code;
    EXPECT_FALSE(text.empty()) << code;
  }
}

// Only the exact letters A, D, S and E have a word of their own. Lower case, unknown, empty or
// longer input falls back to "Error", so a bad status can't be taken for an approval.
TEST_F(ResponseDocumentTest, CmdResponseStatusWordsAndCodes) {
  const struct {
    const char* letter;
    const char* word;
  } cases[] = {{"A", "Approved"}, {"D", "Declined"}, {"S", "Success"}, {"E", "Error"},
               {"a", "Error"},    {"X", "Error"},    {"", "Error"},    {"AD", "Error"}};
  for (const auto& c : cases) {
    CmdResponse response;
    EXPECT_EQ(response.BuildElement(7, c.letter, "t", "u"),
              CmdElement("Server", "000007", c.word, "t", "u"))
        << c.letter;
    // Building also stores the word and the padded code in the object, so its fields match the
    // element just returned.
    EXPECT_EQ(response.CmdStatus, c.word);
    EXPECT_EQ(response.QVXXReturnCode, "000007");
  }
  // A response that nobody filled in reports an unknown error with code 999999 and never a
  // success.
  CmdResponse fresh;
  EXPECT_EQ(fresh.ResponseOrigin, "Server");
  EXPECT_EQ(fresh.QVXXReturnCode, "999999");
  EXPECT_EQ(fresh.CmdStatus, "Error");
  EXPECT_EQ(fresh.TextResponse, "Unknown Error");
  // The origin is the one field the caller sets directly; code, status, text and trace come in as
  // arguments. The empty text passed below replaces the default "Unknown Error".
  fresh.ResponseOrigin = "Processor";
  EXPECT_EQ(fresh.BuildDocument(500000, "S", "", ""),
            kHead + CmdElement("Processor", "500000", "Success", "", "") + kTail);
}

TEST_F(ResponseDocumentTest, Masks) {
  // All but the last four characters become X: nine digits give five X's and 6789, five digits
  // give one X, and four or fewer stay readable. An expiry date keeps nothing but its length.
  EXPECT_EQ(MaskAccountNumber("123456789"), "XXXXX6789");
  EXPECT_EQ(MaskAccountNumber("1234"), "1234");
  EXPECT_EQ(MaskAccountNumber("12345"), "X2345");
  EXPECT_EQ(MaskAccountNumber(""), "");
  EXPECT_EQ(MaskExpDate("1225"), "XXXX");
  EXPECT_EQ(MaskExpDate("12"), "XX");
}

// The AuthCode line of the TranResponse element, or "" when it is left out.
std::string AuthCodeLine(const std::string& element) {
  const size_t start = element.find("\t\t<AuthCode>");
  if (start == std::string::npos) return "";
  // Keeps the two tabs and drops the line end, which is the form the `line` values below have.
  return element.substr(start, element.find("\r\n", start) - start);
}

// A void of a sale, and a voice authorization, take the request's code when the host's is blank or
// empty, and the choice is stored in HostResult. A partly blank code such as " 12" counts as a
// code and stays. A sale keeps its six blanks, and a void of a return gets no line even though the
// request had a code.
TEST_F(ResponseDocumentTest, AuthCodeFallsBackOnTheRequestsCode) {
  const struct {
    TransactionType type;
    const char* host_code;
    const char* request_code;
    const char* line;
    const char* host_code_after;
  } cases[] = {
      {TransactionType::kVoidSale, "      ", "ABC123", "\t\t<AuthCode>ABC123</AuthCode>", "ABC123"},
      {TransactionType::kSale, "      ", "ABC123", "\t\t<AuthCode>      </AuthCode>", "      "},
      {TransactionType::kVoiceAuth, "", "V00001", "\t\t<AuthCode>V00001</AuthCode>", "V00001"},
      {TransactionType::kPreAuthCapture, " 12", "C1", "\t\t<AuthCode> 12</AuthCode>", " 12"},
      {TransactionType::kReturn, "", "", "", ""},
      {TransactionType::kVoidReturn, "", "R1", "", ""},
  };
  for (const auto& c : cases) {
    // A new record for each row, because building the element may write to HostResult.AuthCode.
    Transaction t;
    t.Type = c.type;
    t.HostResult.AuthCode = c.host_code;
    t.AuthCode = c.request_code;
    EXPECT_EQ(AuthCodeLine(t.BuildTranResponse()), c.line) << static_cast<int>(c.type);
    EXPECT_EQ(t.HostResult.AuthCode, c.host_code_after) << static_cast<int>(c.type);
  }
}

// All three amounts are set on one record, so the message kind alone decides which lines appear: a
// record of the default kind shows Gratuity and no CashBack, a debit record the reverse.
TEST_F(ResponseDocumentTest, AmountLinesByKind) {
  Transaction t;
  t.AmountData.Purchase = "1000";
  t.AmountData.Gratuity = "150";
  t.AmountData.CashBack = "500";
  const std::string credit = t.BuildTranResponse();
  EXPECT_NE(credit.find("\t\t\t<Purchase>10.00</Purchase>\r\n\t\t\t<Gratuity>1.50</Gratuity>\r\n"
                        "\t\t</Amount>"),
            std::string::npos);
  EXPECT_EQ(credit.find("CashBack"), std::string::npos);

  t.Kind = MessageKind::kDebit;
  const std::string debit = t.BuildTranResponse();
  EXPECT_NE(debit.find("\t\t\t<CashBack>5.00</CashBack>\r\n"), std::string::npos);
  EXPECT_EQ(debit.find("Gratuity"), std::string::npos);

  // Even a record with nothing set yields a TranCode line and an Amount element, here an empty
  // one.
  EXPECT_EQ(Transaction().BuildTranResponse(),
            "\t<TranResponse>\r\n\t\t<TranCode>INVALID</TranCode>\r\n\t\t<Amount>\r\n"
            "\t\t</Amount>\r\n\t</TranResponse>\r\n");
}

TEST_F(ResponseDocumentTest, ClearFrameOfAnErrorRecord) {
  Transaction t;
  // With an empty payload only the six frame characters remain, the shortest frame that Payload
  // accepts. The literal is split after "\x1C" so that the zeros are not read as part of the
  // escape.
  EXPECT_EQ(t.BuildResponse(""), std::string("\x1C") + "000\x02\x03");
}

// The outline of a document as python's XML parser reads it: one line per element, indented by
// depth, "tag=text". Empty when the parser refuses the document.
std::string XmlOutline(const TempDir& dir, const std::string& document) {
  // Both file names are reused by each call, so a directory serves one call at a time.
  const std::string script = dir.File("outline.py");
  // The strip call removes the line ends and tabs that the parser reports as text of the enclosing
  // elements, which is why those show nothing after '='.
  WriteFile(script,
            "import sys, xml.etree.ElementTree as ET\n"
            "def walk(e, depth):\n"
            "    print('  ' * depth + e.tag + '=' + (e.text or '').strip())\n"
            "    for child in e:\n"
            "        walk(child, depth + 1)\n"
            "walk(ET.parse(sys.argv[1]).getroot(), 0)\n");
  const std::string input = dir.File("document.xml");
  WriteFile(input, document);
  // The quotes keep paths with blanks in one piece. Error output is dropped because a failing
  // script already shows as an empty outline.
  const std::string command =
      testing::PythonPath() + " '" + script + "' '" + input + "' 2>/dev/null";
  std::string outline;
  return testing::RunCommand(command, outline) ? outline : "";
}

TEST_F(ResponseDocumentTest, DocumentsParseAsXml) {
  EXPECT_EQ(XmlOutline(dir_, kApprovedSaleDocument),
            "RStream=\n"
            "  CmdResponse=\n"
            "    ResponseOrigin=Processor\n"
            "    QVXXReturnCode=000000\n"
            "    CmdStatus=Approved\n"
            "    TextResponse=APPROVED\n"
            "    UserTraceData=lane1\n"
            "  TranResponse=\n"
            "    MerchantID=494901\n"
            "    TerminalID=T01\n"
            "    AcctNo=XXXXXXXXXXXX1111\n"
            "    ExpDate=XXXX\n"
            "    CardType=VISA\n"
            "    TranCode=Sale\n"
            "    AuthCode=A1B2C3\n"
            "    CaptureStatus=Captured\n"
            "    RefNo=004711\n"
            "    InvoiceNo=1001\n"
            "    AVSResult=Y\n"
            "    CVVResult=M\n"
            "    OperatorID=op7\n"
            "    Amount=\n"
            "      Purchase=10.00\n"
            "      Gratuity=1.50\n"
            "      Authorize=11.50\n");
  Transaction error;
  error.ResultCode = ReturnCode::kFieldAcctNo;
  for (const std::string& document :
       {DeclinedSale().BuildResponseDocument(), ApprovedPreAuth().BuildResponseDocument(),
        BatchClosedInBalance().BuildResponseDocument(),
        RefusedBatchSummary().BuildResponseDocument(), Payload(error.BuildErrorResponse(), '0')}) {
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the outline begins with these two lines. An empty outline from a refused document fails it.
    EXPECT_EQ(XmlOutline(dir_, document).rfind("RStream=\n  CmdResponse=\n", 0), 0u) << document;
  }
}

TEST_F(ResponseDocumentTest, LoggedDocumentCarriesNoCardData) {
  // The folder is made inside the scratch working directory, ahead of the call that writes to the
  // log.
  ASSERT_EQ(mkdir("QUINTOR_LOGS", 0755), 0);
  Transaction t = ApprovedSale();
  t.BuildResponse("");
  const std::string log = qvx::testing::FlushedLog();
  // The positive checks come first: without them an empty log would pass the searches for missing
  // card data.
  EXPECT_NE(log.find("Response Built ["), std::string::npos);
  EXPECT_NE(log.find("XXXXXXXXXXXX1111"), std::string::npos);
  EXPECT_NE(log.find("] for 192.168.1.20:0012"), std::string::npos);
  EXPECT_EQ(log.find("4111111111111111"), std::string::npos);
  // The expiry date as it stands in the record, which the document shows only as XXXX.
  EXPECT_EQ(log.find("1225"), std::string::npos);
}

}  // namespace
}  // namespace qvx

// Transaction::ParseHostResponse: the processor's fixed-width reply into the record's result
// fields, and from there the terminal's answer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/host_fields.h"
#include "engine/response_code_table.h"
#include "engine/transaction.h"
#include "shared/text_helpers.h"

namespace qvx {
namespace {

constexpr const char* kApprovedSrc = "00";
constexpr const char* kApprovedText = "APPROVED";

// Reply positions.
constexpr int kSrcPos = 1;
// Taken with the lengths read below, the fields do not overlap: the reference number fills 5 to
// 10, the unit code 11, the authorization code 12 to 17, then the AVS and CVV results at 20 and
// 21.
constexpr int kRefNoPos = 5;
constexpr int kUrcPos = 11;
constexpr int kAuthCodePos = 12;
// Shares position 12 with the authorization code; the message kind decides which of the two is
// read, so one reply never yields both.
constexpr int kBatchNoPos = 12;
constexpr int kAvsResultPos = 20;
constexpr int kCvvResultPos = 21;

// A numeric field as atoi reads it: blanks or nothing read as 0.
int ReadNumber(const std::string& reply, int pos, int length) {
  return std::atoi(SafeMid(reply, pos, length).c_str());
}

// Every control byte, and every byte from 0x80 on, becomes a blank.
void CleanReply(std::string& reply) {
  for (char& c : reply) {
    // As signed char, a byte such as 0xC1 is -63 and falls below 0x20 with the control bytes.
    // Replacing in place keeps the length, so the fixed positions still hold.
    if (static_cast<signed char>(c) < 0x20) c = ' ';
  }
}

// Sets Approved and Captured only to true, so the caller has to clear them first. On a decline
// AuthCode and RefNo are left as they were.
void ParseAuthorizationReply(Transaction& record, const std::string& src, const std::string& urc) {
  HostResultFields& result = record.HostResult;
  const std::string& reply = result.HostReply;
  if (src == kApprovedSrc) {
    result.Approved = true;
    result.Captured = true;
    result.AuthCode = SafeMid(reply, kAuthCodePos, 6);
    result.RefNo = SafeMid(reply, kRefNoPos, 6);
    result.TextResponse = kApprovedText;
  } else {
    // The processor asks for the transaction to be reversed.
    if (record.Kind != MessageKind::kReversal && src == "A0" && urc == "B" &&
        IsReversibleType(record.Type)) {
      // Only marks the record; nothing is sent from here. The check on Kind keeps a reversal that
      // is itself answered A0 and B from requesting another one.
      record.State = ProcessingState::kReversalRequested;
    }
    result.TextResponse = GetResponseCodeTable().Lookup(src, urc);
  }
  // Runs for declines as well as approvals, but only for the checks whose data the request
  // carried.
  if (record.Kind == MessageKind::kCredit) {
    if (record.AmountData.HasAvs) result.AVSResult = SafeMid(reply, kAvsResultPos, 1);
    if (record.AmountData.HasCvv) result.CVVResult = SafeMid(reply, kCvvResultPos, 1);
  }
}

void ParseBatchReply(Transaction& record, const std::string& src, const std::string& urc) {
  HostResultFields& result = record.HostResult;
  BatchResultFields& batch = result.BatchResult;
  const std::string& reply = result.HostReply;
  bool summary = record.Kind == MessageKind::kBatchSummary;
  // The unit code alone decides acceptance; src serves only the text of a refusal. X counts for a
  // summary but refuses a close.
  bool accepted = urc == "O" || urc == "A" || (summary && urc == "X");
  if (!accepted) {
    batch.TextResponse = GetResponseCodeTable().Lookup(src, urc);
    return;
  }
  result.AdminSuccess = true;
  batch.BatchNo = SafeMid(reply, kBatchNoPos, 2);
  // A close accepted here has either A or O, so anything but A means out of balance. A summary
  // gets no text.
  if (!summary) {
    batch.TextResponse = urc == "A" ? "Batch Closed In Balance" : "Batch Closed Out Of Balance";
  }

  // The purchase fields run on without a gap, 63+5=68, 68+9=77, 77+5=82, and so do the returns
  // from 113. Nine digits at most 999999999 fit an int.
  int credit_purchase_count = ReadNumber(reply, 63, 5);
  int credit_purchase_amount = ReadNumber(reply, 68, 9);
  int debit_purchase_count = ReadNumber(reply, 77, 5);
  int debit_purchase_amount = ReadNumber(reply, 82, 9);
  int credit_return_count = ReadNumber(reply, 113, 4);
  int credit_return_amount = ReadNumber(reply, 117, 7);
  int debit_return_count = ReadNumber(reply, 124, 4);
  int debit_return_amount = ReadNumber(reply, 128, 7);
  // Wide enough for any sum of the fields' widths.
  int64_t net_total = int64_t{credit_purchase_amount} + debit_purchase_amount -
                      credit_return_amount - debit_return_amount;

  batch.CreditPurchaseCount = std::to_string(credit_purchase_count);
  batch.CreditPurchaseAmount = CentsToDecimalText(std::to_string(credit_purchase_amount));
  batch.DebitPurchaseCount = std::to_string(debit_purchase_count);
  batch.DebitPurchaseAmount = CentsToDecimalText(std::to_string(debit_purchase_amount));
  batch.CreditReturnCount = std::to_string(credit_return_count);
  batch.CreditReturnAmount = CentsToDecimalText(std::to_string(credit_return_amount));
  batch.DebitReturnCount = std::to_string(debit_return_count);
  batch.DebitReturnAmount = CentsToDecimalText(std::to_string(debit_return_amount));
  batch.BatchItemCount = std::to_string(credit_purchase_count + debit_purchase_count +
                                        credit_return_count + debit_return_count);
  batch.NetBatchTotal = CentsToDecimalText(std::to_string(net_total));

  // Totals asked for after the close: the batch now open is the next one, and it is empty.
  if (summary && urc == "A") {
    // Has to follow the assignments above, since it overwrites the closed batch's figures.
    for (std::string* count :
         {&batch.CreditPurchaseCount, &batch.DebitPurchaseCount, &batch.CreditReturnCount,
          &batch.DebitReturnCount, &batch.BatchItemCount}) {
      *count = "0";
    }
    for (std::string* amount :
         {&batch.CreditPurchaseAmount, &batch.DebitPurchaseAmount, &batch.CreditReturnAmount,
          &batch.DebitReturnAmount, &batch.NetBatchTotal}) {
      *amount = CentsToDecimalText("0");
    }
    // "07" becomes "08", and "99" gives 100, which wraps to "00". The format restores the leading
    // zero that atoi drops.
    int next = std::atoi(batch.BatchNo.c_str()) + 1;
    if (next > 99) next = 0;
    char text[16];
    std::snprintf(text, sizeof text, "%02d", next);
    batch.BatchNo = text;
  }
}

}  // namespace

// The flags are cleared first because the parsers only ever raise them, and the reply is cleaned
// before any field is cut from it.
void Transaction::ParseHostResponse() {
  HostResult.Approved = false;
  HostResult.Captured = false;
  HostResult.AdminSuccess = false;
  CleanReply(HostResult.HostReply);
  std::string src = SafeMid(HostResult.HostReply, kSrcPos, 2);
  std::string urc = SafeMid(HostResult.HostReply, kUrcPos, 1);
  switch (Kind) {
    case MessageKind::kCredit:
    case MessageKind::kDebit:
    case MessageKind::kReversal:
      ParseAuthorizationReply(*this, src, urc);
      break;
    case MessageKind::kBatchSummary:
    case MessageKind::kBatchClose:
      ParseBatchReply(*this, src, urc);
      break;
  }
  // With a valid Status the empty argument is ignored, since BuildResponse makes its own document
  // from the fields just filled.
  BuildResponse("");
}

}  // namespace qvx

/*
 * Builds the XML answers for a terminal and frames them for sending. BuildResponse is where the
 * paths meet: a valid transaction has its document made from the host's result fields, logged,
 * encrypted and framed, while a failed one has a ready-made error document framed as plain text.
 * Both kinds of document hold a CmdResponse element with the outcome; a valid one adds the
 * transaction or batch details. The record's Status picks the path, so it must be set before
 * BuildResponse is called.
 */
#include "engine/responses.h"

#include <cctype>
#include <cstdio>

#include "engine/log_text.h"
#include "engine/return_codes.h"
#include "engine/transaction.h"
#include "shared/constants.h"
#include "shared/logger.h"
#include "shared/text_helpers.h"

namespace qvx {
namespace {

// Kept as namespace-scope strings because StatusWord returns references to them.
const std::string kStatusApproved = "Approved";
const std::string kStatusDeclined = "Declined";
const std::string kStatusSuccess = "Success";
const std::string kStatusError = "Error";

// Opens the RStream element that kXmlTail closes; a document has to use both.
const std::string kXmlHead = "<?xml version=\"1.0\"?>\r\n<RStream>\r\n";
const std::string kXmlTail = "</RStream>\r\n";

// Letters match exactly, and anything unknown, even a lower-case "a", reads as an error and never
// as an approval.
const std::string& StatusWord(const std::string& letter) {
  if (letter == "A") return kStatusApproved;
  if (letter == "D") return kStatusDeclined;
  if (letter == "S") return kStatusSuccess;
  return kStatusError;
}

// "<indent><name>value</name>\r\n", left out when the value is empty.
void AppendElement(std::string& out, const char* indent, const std::string& name,
                   const std::string& value) {
  if (value.empty()) return;
  out += indent;
  out += "<" + name + ">" + value + "</" + name + ">\r\n";
}

void AppendField(std::string& out, const std::string& name, const std::string& value) {
  AppendElement(out, "\t\t", name, value);
}

// Tests the raw cents, so a missing amount is left out while "0" is still converted and passed on.
void AppendAmount(std::string& out, const std::string& name, const std::string& cents) {
  if (!cents.empty()) AppendElement(out, "\t\t\t", name, CentsToAmountText(cents));
}

// Text made only of blanks comes back empty, which is how BuildTranResponse recognizes a blank
// authorization code.
std::string TrimLeadingSpace(const std::string& text) {
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

}  // namespace

// Leaves ResponseOrigin alone, so a caller wanting another origin sets it before building.
void CmdResponse::SetValues(int32_t code, const std::string& status, const std::string& text,
                            const std::string& user_trace_data) {
  char digits[16];
  // Pads to six digits: 0 becomes "000000" and 1234 becomes "001234". The longest int32_t takes 11
  // characters and fits the buffer.
  std::snprintf(digits, sizeof(digits), "%06d", static_cast<int>(code));
  QVXXReturnCode = digits;
  TextResponse = text;
  CmdStatus = StatusWord(status);
  UserTraceData = user_trace_data;
}

// Unlike AppendElement, writes every element even when its value is empty. AnswerLogText relies on
// the UserTraceData tags to find the text it masks.
std::string CmdResponse::Element() const {
  return "\t<CmdResponse>\r\n\t\t<ResponseOrigin>" + ResponseOrigin +
         "</ResponseOrigin>\r\n\t\t<QVXXReturnCode>" + QVXXReturnCode +
         "</QVXXReturnCode>\r\n\t\t<CmdStatus>" + CmdStatus + "</CmdStatus>\r\n\t\t<TextResponse>" +
         TextResponse + "</TextResponse>\r\n\t\t<UserTraceData>" + UserTraceData +
         "</UserTraceData>\r\n\t</CmdResponse>\r\n";
}

std::string CmdResponse::BuildDocument(int32_t code, const std::string& status,
                                       const std::string& text,
                                       const std::string& user_trace_data) {
  SetValues(code, status, text, user_trace_data);
  return kXmlHead + Element() + kXmlTail;
}

std::string CmdResponse::BuildElement(int32_t code, const std::string& status,
                                      const std::string& text, const std::string& user_trace_data) {
  SetValues(code, status, text, user_trace_data);
  return Element();
}

// "1234567890" becomes "XXXXXX7890". Four characters or fewer come back unmasked.
std::string MaskAccountNumber(const std::string& text) {
  if (text.size() <= 4) return text;
  return std::string(text.size() - 4, 'X') + text.substr(text.size() - 4);
}

std::string MaskExpDate(const std::string& text) { return std::string(text.size(), 'X'); }

std::string Transaction::BuildErrorResponse() {
  std::string text;
  // A link error always takes the link's own text; a worker that did not start takes it only when
  // there is one, and otherwise the text from the code list.
  if (ResultCode == ReturnCode::kLinkError ||
      (ResultCode == ReturnCode::kWorkerNotStarted && !HostResult.LinkErrorText.empty())) {
    text = HostResult.LinkErrorText;
  } else if (!ReturnCode::FindText(ResultCode, text)) {
    // Changes the record itself, so the code sent and the text beside it agree.
    ResultCode = ReturnCode::kUndefined;
    ReturnCode::FindText(ResultCode, text);
  }
  if (ReturnCode::IsFieldError(ResultCode)) text = "Invalid Field - " + text;
  CmdResponse response;
  // Must come before BuildResponse, which would ignore the document passed to it if Status were
  // still valid.
  Status = RequestStatus::kError;
  return BuildResponse(response.BuildDocument(ResultCode, "E", text, UserTraceData));
}

// The argument is used only in the error state. In a state that is neither valid nor error, the
// earlier ResponseText is returned unchanged.
std::string Transaction::BuildResponse(const std::string& document) {
  if (Status == RequestStatus::kValid) {
    const std::string own_document = BuildResponseDocument();
    GetLogger().Log("Response Built [%s] for %s", AnswerLogText(own_document).c_str(),
                    Requester.c_str());
    std::string cipher_hex;
    if (EncryptResponse(own_document, cipher_hex)) {
      ResponseText = FrameClientMessage(cipher_hex, true);
    } else {
      // The fallback goes out unencrypted, so it carries only the code, its text and the trace
      // data, not the document that failed to encrypt.
      Status = RequestStatus::kError;
      std::string text;
      ReturnCode::FindText(ReturnCode::kEncryptFailed, text);
      CmdResponse response;
      ResponseText = FrameClientMessage(
          response.BuildDocument(ReturnCode::kEncryptFailed, "E", text, UserTraceData), false);
    }
  } else if (Status == RequestStatus::kError) {
    ResponseText = FrameClientMessage(document, false);
  }
  return ResponseText;
}

// The return code is 0 even for a decline or a refused batch; the host's decision shows only in
// CmdStatus and the text.
std::string Transaction::BuildResponseDocument() {
  std::string document = kXmlHead;
  CmdResponse response;
  response.ResponseOrigin = "Processor";
  if (TStream == kKeyAdmin) {
    document += response.BuildElement(0, HostResult.AdminSuccess ? "S" : "E",
                                      HostResult.BatchResult.TextResponse, UserTraceData);
    document += BuildBatchXml();
  } else {
    document += response.BuildElement(0, HostResult.Approved ? "A" : "D", HostResult.TextResponse,
                                      UserTraceData);
    document += BuildTranResponse();
  }
  return document + kXmlTail;
}

std::string Transaction::BuildTranResponse() {
  std::string out = "\t<TranResponse>\r\n";
  AppendField(out, kKeyMerchantId, MerchantData.MerchantID);
  AppendField(out, kKeyTerminalId, OperatorData.TerminalID);
  if (!CardData.AcctNo.empty()) {
    AppendField(out, kKeyAcctNo, MaskAccountNumber(CardData.AcctNo));
  }
  if (!CardData.ExpDate.empty()) {
    AppendField(out, kKeyExpDate, MaskExpDate(CardData.ExpDate));
  }
  AppendField(out, kKeyCardType, CardData.CardType);
  AppendField(out, kKeyTranCode, TranCode);
  // Returns, voids, voice authorizations and captures fall back on the request's code when the
  // processor sent none.
  if ((Type == TransactionType::kReturn || Type == TransactionType::kVoidSale ||
       Type == TransactionType::kVoiceAuth || Type == TransactionType::kPreAuthCapture) &&
      TrimLeadingSpace(HostResult.AuthCode).empty()) {
    // Stored in the record, not just in the answer, which is why this method is not const. Six
    // blanks from the host count as no code.
    HostResult.AuthCode = AuthCode;
  }
  AppendField(out, kKeyAuthCode, HostResult.AuthCode);
  // Pre-authorizations, authorizations only and declines get no capture status.
  if (HostResult.Approved && Type != TransactionType::kPreAuth &&
      Type != TransactionType::kAuthOnly) {
    AppendField(out, "CaptureStatus", HostResult.Captured ? "Captured" : "NotCaptured");
  }
  AppendField(out, kKeyRefNo, HostResult.RefNo);
  AppendField(out, kKeyInvoiceNo, InvoiceNo);
  AppendField(out, kKeyAvsResult, HostResult.AVSResult);
  AppendField(out, kKeyCvvResult, HostResult.CVVResult);
  AppendField(out, kKeyOperatorId, OperatorData.OperatorID);
  AppendField(out, kKeyMemo, OperatorData.Memo);
  // The Amount element is written even when no amount inside it is.
  out += "\t\t<Amount>\r\n";
  AppendAmount(out, kKeyPurchase, AmountData.Purchase);
  if (Kind == MessageKind::kCredit) AppendAmount(out, kKeyGratuity, AmountData.Gratuity);
  if (Kind == MessageKind::kDebit) AppendAmount(out, kKeyCashBack, AmountData.CashBack);
  AppendAmount(out, kKeyAuthorize, AmountData.Authorize);
  out += "\t\t</Amount>\r\n";
  out += "\t</TranResponse>\r\n";
  return out;
}

// Any type other than a batch close gets the summary wrapper. Fields still empty, as after a
// refusal that set no totals, are left out.
std::string Transaction::BuildBatchXml() const {
  const std::string wrapper =
      Type == TransactionType::kBatchClose ? kCmdBatchClose : kCmdBatchSummary;
  const BatchResultFields& batch = HostResult.BatchResult;
  std::string out = "\t<" + wrapper + ">\r\n";
  AppendField(out, kKeyMerchantId, MerchantData.MerchantID);
  AppendField(out, kKeyTerminalId, OperatorData.TerminalID);
  AppendField(out, kKeyOperatorId, OperatorData.OperatorID);
  AppendField(out, kKeyBatchNo, batch.BatchNo);
  AppendField(out, kKeyBatchItemCount, batch.BatchItemCount);
  AppendField(out, "NetBatchTotal", batch.NetBatchTotal);
  AppendField(out, kKeyCreditPurchaseCount, batch.CreditPurchaseCount);
  AppendField(out, kKeyCreditPurchaseAmount, batch.CreditPurchaseAmount);
  AppendField(out, kKeyCreditReturnCount, batch.CreditReturnCount);
  AppendField(out, kKeyCreditReturnAmount, batch.CreditReturnAmount);
  AppendField(out, kKeyDebitPurchaseCount, batch.DebitPurchaseCount);
  AppendField(out, kKeyDebitPurchaseAmount, batch.DebitPurchaseAmount);
  AppendField(out, kKeyDebitReturnCount, batch.DebitReturnCount);
  AppendField(out, kKeyDebitReturnAmount, batch.DebitReturnAmount);
  out += "\t</" + wrapper + ">\r\n";
  return out;
}

}  // namespace qvx

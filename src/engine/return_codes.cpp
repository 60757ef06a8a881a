/*
 * Finds the fixed text of a return code by a linear search of one constant table, and recognises
 * the codes of invalid fields by their numeric range. The two checks are independent: the range
 * covers numbers that have no row in the table, so a caller that needs a text has to look at the
 * result of the search as well.
 */
#include "engine/return_codes.h"

namespace qvx {
namespace {

// One row of the table; `text` points to a string literal, so it stays valid for the whole run.
struct ReturnCodeRow {
  int32_t code;
  const char* text;
};

// The link error has a row with an empty text on purpose: the search then succeeds with "", and
// the real text comes from the record.
constexpr ReturnCodeRow kRows[] = {
    {ReturnCode::kInvalidCommandFormat, "Invalid Command Format."},
    {ReturnCode::kUserAbort, "User Abort."},
    {ReturnCode::kLinkError, ""},
    {ReturnCode::kWeakEncryption, "Weak Encryption Request NOT supported."},
    {ReturnCode::kClearText, "Clear Text Request NOT supported."},
    {ReturnCode::kOldClient, "Old Client NOT Supported"},
    {ReturnCode::kUnrecognizedFormat, "Unrecognized Request Format."},
    {ReturnCode::kDecryptFailed, "Error occured while decrypting request."},
    {ReturnCode::kInvalidCheckDigit, "Invalid Check Digit. Check Acct Number."},
    {ReturnCode::kMerchantIdMissing, "Merchant ID Missing."},
    {ReturnCode::kTStreamMissing, "TStream Type Missing."},
    {ReturnCode::kEncryptFailed,
     "Internal Server Error! Could Not Encrypt Response CALL PROVIDER."},
    {ReturnCode::kNotRestaurant, "Merchant Category MUST BE restaurant to process this request."},
    {ReturnCode::kInvoiceNoMissing, "Invoice Number Missing."},
    {ReturnCode::kRefNoMissing, "Reference Number Missing."},
    {ReturnCode::kWorkerNotStarted,
     "Internal Server Error - Auth Thread Failed to Start Retry Trans/Restart Zentrix!"},
    {ReturnCode::kShuttingDown, "Zentrix is Being Requested to ShutDown Restart Zentrix!"},
    {ReturnCode::kFieldTranType, "Transaction Type"},
    {ReturnCode::kFieldAcctNo, "Account Number"},
    {ReturnCode::kFieldExpDate, "Expiration Date"},
    {ReturnCode::kFieldAuthCode, "Auth Code"},
    {ReturnCode::kFieldAuthorize, "Auth Amount"},
    {ReturnCode::kFieldCashBack, "Cash Back Amount"},
    {ReturnCode::kFieldGratuity, "Gratuity Amount"},
    {ReturnCode::kFieldPurchase, "Purchase Amount"},
    {ReturnCode::kFieldTrack2, "Mag Stripe"},
    {ReturnCode::kFieldPinBlock, "Pin Block"},
    {ReturnCode::kFieldDervdKey, "DervdKey"},
    {ReturnCode::kFieldTranCode, "Invalid TranCode."},
    {ReturnCode::kFieldTStream, "TStream Type."},
    {ReturnCode::kFieldBatchNo, "Batch Number"},
    {ReturnCode::kFieldBatchItemCount, "Batch Item Count."},
    {ReturnCode::kUndefined, "Error to be defined."},
};

}  // namespace

// `text` is written on a match alone, so after false it still holds what the caller had in it.
bool ReturnCode::FindText(int32_t code, std::string& text) {
  for (const ReturnCodeRow& row : kRows) {
    if (row.code == code) {
      text = row.text;
      return true;
    }
  }
  return false;
}

// Both ends belong to the range. 100202 counts as a field error although FindText has no row for
// it, while 100232 does not count.
bool ReturnCode::IsFieldError(int32_t code) { return code >= 100201 && code <= 100231; }

}  // namespace qvx

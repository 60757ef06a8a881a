// The return codes that a terminal receives in QVXXReturnCode, and the fixed text of each row of
// the table. Constant data: any thread reads it without a lock.
#pragma once

#include <cstdint>
#include <string>

namespace qvx {

struct ReturnCode {
  static constexpr int32_t kInvalidCommandFormat = 1003;
  static constexpr int32_t kUserAbort = 1010;
  static constexpr int32_t kLinkError = 4003;  // its text is the record's LinkErrorText
  static constexpr int32_t kWeakEncryption = 4004;
  static constexpr int32_t kClearText = 4005;
  static constexpr int32_t kOldClient = 4006;
  static constexpr int32_t kUnrecognizedFormat = 4010;
  static constexpr int32_t kDecryptFailed = 4011;
  static constexpr int32_t kInvalidCheckDigit = 4017;
  static constexpr int32_t kMerchantIdMissing = 4018;
  static constexpr int32_t kTStreamMissing = 4019;
  static constexpr int32_t kEncryptFailed = 4020;
  static constexpr int32_t kNotRestaurant = 4021;
  static constexpr int32_t kInvoiceNoMissing = 4022;
  static constexpr int32_t kRefNoMissing = 4023;
  // Not started; its text is the record's LinkErrorText when that names the cause.
  static constexpr int32_t kWorkerNotStarted = 4024;
  static constexpr int32_t kShuttingDown = 4027;
  static constexpr int32_t kFieldTranType = 100201;
  static constexpr int32_t kFieldAcctNo = 100204;
  static constexpr int32_t kFieldExpDate = 100205;
  static constexpr int32_t kFieldAuthCode = 100206;
  static constexpr int32_t kFieldAuthorize = 100208;
  static constexpr int32_t kFieldCashBack = 100209;
  static constexpr int32_t kFieldGratuity = 100210;
  static constexpr int32_t kFieldPurchase = 100211;
  static constexpr int32_t kFieldTrack2 = 100212;
  static constexpr int32_t kFieldPinBlock = 100213;
  static constexpr int32_t kFieldDervdKey = 100214;
  static constexpr int32_t kFieldTranCode = 100219;
  static constexpr int32_t kFieldTStream = 100221;
  static constexpr int32_t kFieldBatchNo = 100222;
  static constexpr int32_t kFieldBatchItemCount = 100223;
  static constexpr int32_t kUndefined = 8888;  // sent for every code without a row

  // The row's text of `code` into `text` ("" for kLinkError); false when the table has no row.
  static bool FindText(int32_t code, std::string& text);
  // Codes 100201 to 100231, sent with "Invalid Field - " in front of their text.
  static bool IsFieldError(int32_t code);
};

}  // namespace qvx

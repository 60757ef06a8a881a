#include "engine/transaction_request.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "engine/return_codes.h"
#include "engine/transaction.h"
#include "shared/constants.h"
#include "shared/control_chars.h"
#include "shared/crypto_service.h"
#include "shared/hex.h"
#include "shared/settings_store.h"
#include "shared/text_helpers.h"

namespace qvx {
namespace {

constexpr size_t kMaxTrackLength = 37;
constexpr size_t kMinCardLength = 8;
constexpr size_t kPinFieldLength = 16;
constexpr size_t kMaxCashBackDigits = 5;

// A merchant parameter of the live set read as a decimal integer; absent or empty reads as 0.
long NumericParameter(int number) {
  const std::string value = GetSettingsStore().GetParameters().GetParams().GetValue(number);
  return std::strtol(value.c_str(), nullptr, 10);
}

bool IsRestaurant() { return NumericParameter(kParamMerchantCategory) == 1; }

const std::string* FindField(const RequestFields& fields, const std::string& key) {
  const auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

std::string FirstChars(const std::string& text, size_t count) { return text.substr(0, count); }

std::string LastChars(const std::string& text, size_t count) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

// Key before the first '=', value after it; a field without '=' is ignored, a later key wins.
void AddField(const std::string& field, RequestFields& fields) {
  const size_t equals = field.find('=');
  if (equals != std::string::npos) fields[field.substr(0, equals)] = field.substr(equals + 1);
}

RequestFields SplitRequestText(const std::string& text) {
  RequestFields fields;
  std::string field;
  for (char c : text) {
    if (c == kFs) {
      AddField(field, fields);
      field.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty()) AddField(field, fields);
  return fields;
}

// Value of a text of digits; AmountToDigits of a valid amount has at most eight.
int64_t DigitsValue(const std::string& digits) { return std::strtoll(digits.c_str(), nullptr, 10); }

std::string SumOfCents(const std::string& a, const std::string& b) {
  return std::to_string(DigitsValue(a) + DigitsValue(b));
}

// Reads the amount under `key` into `cents`. False when a required amount is missing or a
// present one is invalid; an absent optional amount leaves `cents` as it is.
bool ReadAmount(const RequestFields& fields, const std::string& key, bool required,
                std::string& cents) {
  const std::string* value = FindField(fields, key);
  if (value == nullptr) return !required;
  if (!IsValidAmountText(*value)) return false;
  cents = AmountToDigits(*value);
  return true;
}

bool Refuse(int32_t& result_code, int32_t code) {
  result_code = code;
  return false;
}

// The leading decimal value of the first `count` characters.
long PrefixValue(const std::string& text, size_t count) {
  long value = 0;
  for (size_t i = 0; i < count && i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') break;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

struct Range {
  long low;
  long high;
};

bool InRanges(long value, std::initializer_list<Range> ranges) {
  for (const Range& range : ranges) {
    if (value >= range.low && value <= range.high) return true;
  }
  return false;
}

bool PassesCvvRule(const std::string& card_type, const std::string& cvv) {
  if (card_type == kCardVisa) {
    return cvv == kCmdNone || cvv == kCmdIllegible || (cvv.size() == 3 && IsAllDigits(cvv));
  }
  return (cvv.size() == 3 || cvv.size() == 4) && IsAllDigits(cvv);
}

// Copies the hexadecimal key blob into bytes; false when it is empty or of odd length.
bool KeyBlobBytes(const std::string& key_blob, std::string& bytes) {
  if (key_blob.empty() || key_blob.size() % 2 != 0) return false;
  bytes = HexDecode(key_blob);
  return true;
}

}  // namespace

std::string CardTypeFromAccount(const std::string& account) {
  const size_t length = account.size();
  if (length == 0) return kCardOther;
  const long two = PrefixValue(account, 2);
  const long four = PrefixValue(account, 4);
  const long six = PrefixValue(account, 6);
  switch (account[0]) {
    case '2':
      if (length == 16 && InRanges(six, {{222100, 272099}})) return kCardMasterCard;
      break;
    case '3':
      if (length == 15 && (two == 34 || two == 37)) return kCardAmex;
      if (length == 14 && two == 36) return kCardDiscover;
      if (length == 16 && InRanges(four, {{3000, 3099},
                                          {3800, 3999},
                                          {3528, 3589},
                                          {3088, 3094},
                                          {3096, 3102},
                                          {3112, 3120},
                                          {3158, 3159},
                                          {3337, 3349}})) {
        return kCardDiscover;
      }
      break;
    case '4':
      if (length == 13 || length == 16 || length == 19) return kCardVisa;
      break;
    case '5':
      if (length == 16) return kCardMasterCard;
      break;
    case '6':
      if (length >= 16 && length <= 19 &&
          InRanges(six, {{601100, 601199},
                         {640000, 659999},
                         {622126, 623796},
                         {624000, 626999},
                         {621094, 621094},
                         {628200, 628899}})) {
        return kCardDiscover;
      }
      if (length == 13 &&
          InRanges(six, {{622126, 622925}, {624000, 626999}, {621094, 621094}, {628200, 628899}})) {
        return kCardDiscover;
      }
      break;
    case '8':
      if (length >= 16 && length <= 19 && InRanges(six, {{810000, 817199}})) return kCardDiscover;
      break;
    default:
      break;
  }
  return kCardOther;
}

bool LuhnCheck(const std::string& account) {
  if (account.empty()) return false;
  int total = 0;
  bool doubled = false;
  for (auto it = account.rbegin(); it != account.rend(); ++it) {
    int value = static_cast<unsigned char>(*it) - '0';
    if (doubled) {
      value *= 2;
      // Tens and units added: a character that is not a digit may double to more than 18.
      if (value > 9) value = value / 10 + value % 10;
    }
    total += value;
    doubled = !doubled;
  }
  return total % 10 == 0;
}

bool IsAllDigits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string AmountToDigits(const std::string& amount) {
  const std::string text = amount.empty() ? ".00" : amount;
  std::string digits;
  for (char c : text) {
    if (c != '.' && c != '-' && c != '+') digits += c;
  }
  return digits;
}

void Transaction::SetRequest(const std::string& frame) {
  RequestText = frame;
  DecodeEnvelope();
  ProcessRequest();
}

void Transaction::DecodeEnvelope() {
  ResultCode = ReturnCode::kUnrecognizedFormat;
  const size_t fs = RequestText.find(kFs);
  if (fs == std::string::npos) {
    UserTraceData = RequestText;
    return;
  }
  UserTraceData = RequestText.substr(0, fs);
  const size_t stx = RequestText.find(kStx);
  if (stx == std::string::npos) {
    UserTraceData = RequestText;
    return;
  }
  if (RequestText.size() - fs - 1 < 2) return;
  switch (RequestText[fs + 1]) {
    case '0':
      ResultCode = ReturnCode::kClearText;
      Status = RequestStatus::kError;
      break;
    case '1':
      ResultCode = ReturnCode::kOldClient;
      Status = RequestStatus::kError;
      break;
    case 'E':
      ResultCode = ReturnCode::kWeakEncryption;
      Status = RequestStatus::kError;
      break;
    case 'A':
      Status = RequestStatus::kAbort;
      break;
    case '2': {
      Status = RequestStatus::kValid;
      std::string plain;
      // The payload starts where it started in the frame, before the key span was cut out.
      if (ExtractKeyBlob(RequestText) &&
          DecryptRequest(SafeMidFrom(RequestText, static_cast<int>(stx + 1)), plain)) {
        RequestText = plain;
      } else {
        Status = RequestStatus::kError;
        ResultCode = ReturnCode::kDecryptFailed;
      }
      break;
    }
    default:
      Status = RequestStatus::kError;
      break;
  }
}

bool Transaction::ExtractKeyBlob(std::string& text) {
  KeyBlob.clear();
  const size_t dc1 = text.find(kDc1);
  if (dc1 == std::string::npos) return false;
  const size_t dc2 = text.find(kDc2, dc1);
  if (dc2 == std::string::npos) return false;
  KeyBlob = text.substr(dc1 + 1, dc2 - dc1 - 1);
  text.erase(dc1, dc2 - dc1 + 1);
  return true;
}

bool Transaction::DecryptRequest(const std::string& cipher_hex, std::string& plain) {
  std::string blob;
  if (!KeyBlobBytes(KeyBlob, blob)) return false;
  return GetCryptoService().DecryptWithKeyBlob(blob, cipher_hex, plain);
}

bool Transaction::EncryptResponse(const std::string& plain, std::string& cipher_hex) {
  std::string blob;
  if (!KeyBlobBytes(KeyBlob, blob)) return false;
  return GetCryptoService().EncryptWithKeyBlob(blob, cipher_hex, plain);
}

void Transaction::ProcessRequest() {
  if (Status != RequestStatus::kValid) return;
  ParseAndValidate();
  if (Type == TransactionType::kNone) Status = RequestStatus::kError;
}

void Transaction::ParseAndValidate() {
  ResultCode = ReturnCode::kInvalidCommandFormat;
  const RequestFields fields = SplitRequestText(RequestText);

  const std::string* tstream = FindField(fields, kKeyTStream);
  if (tstream == nullptr) {
    ResultCode = ReturnCode::kTStreamMissing;
    return;
  }
  if (*tstream != kKeyTransaction && *tstream != kKeyAdmin) {
    ResultCode = ReturnCode::kFieldTStream;
    return;
  }
  TStream = *tstream;
  if (const std::string* value = FindField(fields, kKeyTerminalId)) {
    OperatorData.TerminalID = FirstChars(*value, 24);
  }
  if (const std::string* value = FindField(fields, kKeyName))
    CardData.Name = FirstChars(*value, 30);
  const std::string* merchant_id = FindField(fields, kKeyMerchantId);
  if (merchant_id == nullptr) {
    ResultCode = ReturnCode::kMerchantIdMissing;
    return;
  }
  MerchantData.MerchantID = *merchant_id;
  if (const std::string* value = FindField(fields, kKeyOperatorId)) {
    OperatorData.OperatorID = FirstChars(*value, 20);
  }
  if (const std::string* value = FindField(fields, kKeyMemo)) {
    OperatorData.Memo = FirstChars(*value, 20);
  }
  AmountData.IsCat = NumericParameter(kParamTerminalType) == 1;
  if (const std::string* source = FindField(fields, kKeyAccountSource)) {
    if (*source == kEntryMsr || *source == kEntryContactless) AmountData.IsCat = false;
    if (*source == kEntryCatMsr || *source == kEntryCatContactless) AmountData.IsCat = true;
  }

  if (TStream == kKeyAdmin) {
    ValidateAdmin(fields);
    return;
  }
  const std::string* tran_type = FindField(fields, kKeyTranType);
  if (tran_type == nullptr) {
    ResultCode = ReturnCode::kFieldTranType;
    return;
  }
  const std::string* invoice_no = FindField(fields, kKeyInvoiceNo);
  if (invoice_no == nullptr) {
    ResultCode = ReturnCode::kInvoiceNoMissing;
    return;
  }
  InvoiceNo = LastChars(*invoice_no, 10);
  const std::string* ref_no = FindField(fields, kKeyRefNo);
  if (ref_no == nullptr) {
    ResultCode = ReturnCode::kRefNoMissing;
    return;
  }
  RefNo = LastChars(*ref_no, 16);
  HostResult.RefNo = RefNo;
  if (*tran_type == kTranCodeCredit) {
    ValidateCredit(fields);
  } else if (*tran_type == kTranCodeDebit) {
    ValidateDebit(fields);
  } else {
    ResultCode = ReturnCode::kFieldTranType;
  }
}

bool Transaction::ValidateCredit(const RequestFields& fields) {
  AmountData.Swiped = false;
  AmountData.HasAvs = false;
  const bool restaurant = IsRestaurant();

  const std::string* tran_code = FindField(fields, kKeyTranCode);
  if (tran_code == nullptr) return Refuse(ResultCode, ReturnCode::kFieldTranCode);
  TransactionType type = TransactionType::kNone;
  bool restaurant_only = false;
  if (*tran_code == kCmdSale) {
    type = TransactionType::kSale;
  } else if (*tran_code == kCmdReturn) {
    type = TransactionType::kReturn;
  } else if (*tran_code == kCmdVoidSale) {
    type = TransactionType::kVoidSale;
  } else if (*tran_code == kCmdVoidReturn) {
    type = TransactionType::kVoidReturn;
  } else if (*tran_code == kCmdAuthOnly) {
    type = TransactionType::kAuthOnly;
  } else if (*tran_code == kCmdVoiceAuth) {
    type = TransactionType::kVoiceAuth;
  } else if (*tran_code == kCmdPreAuth) {
    type = TransactionType::kPreAuth;
    restaurant_only = true;
  } else if (*tran_code == kCmdPreAuthCapture || *tran_code == kCmdAdjust) {
    type = TransactionType::kPreAuthCapture;
    restaurant_only = true;
  } else {
    return Refuse(ResultCode, ReturnCode::kFieldTranCode);
  }
  if (restaurant_only && !restaurant) return Refuse(ResultCode, ReturnCode::kNotRestaurant);

  std::string card;
  if (const std::string* track = FindField(fields, kKeyTrack2)) {
    AmountData.Swiped = true;
    if (track->size() > kMaxTrackLength) return Refuse(ResultCode, ReturnCode::kFieldTrack2);
    card = *track;
  } else if (const std::string* account = FindField(fields, kKeyAcctNo)) {
    card = *account;
  } else {
    return Refuse(ResultCode, ReturnCode::kFieldAcctNo);
  }

  std::string exp_date;
  if (!AmountData.Swiped) {
    const std::string* value = FindField(fields, kKeyExpDate);
    if (value == nullptr || value->size() != 4)
      return Refuse(ResultCode, ReturnCode::kFieldExpDate);
    exp_date = *value;
    if (const std::string* zip = FindField(fields, kKeyZip)) {
      CardData.Zip = *zip;
      AmountData.HasAvs = !zip->empty();
      if (const std::string* address = FindField(fields, kKeyAddress)) CardData.Address = *address;
    }
  }
  if (card.size() < kMinCardLength) return Refuse(ResultCode, ReturnCode::kFieldAcctNo);

  if (type == TransactionType::kPreAuth &&
      !ReadAmount(fields, kKeyAuthorize, true, AmountData.Authorize)) {
    return Refuse(ResultCode, ReturnCode::kFieldAuthorize);
  }
  if (!ReadAmount(fields, kKeyPurchase, true, AmountData.Purchase)) {
    return Refuse(ResultCode, ReturnCode::kFieldPurchase);
  }
  if (!ReadAmount(fields, kKeyGratuity, false, AmountData.Gratuity)) {
    return Refuse(ResultCode, ReturnCode::kFieldGratuity);
  }
  if (type != TransactionType::kPreAuth) {
    AmountData.Authorize = SumOfCents(AmountData.Purchase, AmountData.Gratuity);
    // A restaurant may authorize more than the sum; an invalid Authorize is ignored.
    std::string authorize;
    if (type == TransactionType::kSale && restaurant &&
        ReadAmount(fields, kKeyAuthorize, true, authorize)) {
      AmountData.Authorize = authorize;
    }
  }
  if (DigitsValue(AmountData.Authorize) <= 0) {
    return Refuse(ResultCode, ReturnCode::kFieldAuthorize);
  }

  CardData.AcctNo = card;
  CardData.ExpDate = exp_date;
  if (!AmountData.Swiped) {
    CardData.Track2 = CardData.AcctNo + "=" + exp_date.substr(2, 2) + exp_date.substr(0, 2);
  } else {
    CardData.Track2 = card;
    const size_t equals = card.find('=');
    if (equals != std::string::npos) {
      if (card.size() - equals - 1 > 4) {
        const std::string yymm = card.substr(equals + 1, 4);
        CardData.ExpDate = yymm.substr(2, 2) + yymm.substr(0, 2);
      }
      CardData.AcctNo = card.substr(0, equals);
    }
  }

  CardData.CardType = CardTypeFromAccount(CardData.AcctNo);
  if (!LuhnCheck(CardData.AcctNo)) return Refuse(ResultCode, ReturnCode::kInvalidCheckDigit);

  if (type == TransactionType::kVoidSale || type == TransactionType::kVoiceAuth ||
      type == TransactionType::kPreAuthCapture) {
    const std::string* auth_code = FindField(fields, kKeyAuthCode);
    if (auth_code == nullptr) return Refuse(ResultCode, ReturnCode::kFieldAuthCode);
    AuthCode = FirstChars(*auth_code, 6);
  }
  if (const std::string* cvv = FindField(fields, kKeyCvvData)) {
    if (PassesCvvRule(CardData.CardType, *cvv)) {
      AmountData.HasCvv = true;
      CardData.CVVData = *cvv;
    }
  }
  if (const std::string* value = FindField(fields, kKeyCvvResult)) HostResult.CVVResult = *value;
  if (const std::string* value = FindField(fields, kKeyAvsResult)) HostResult.AVSResult = *value;

  Type = type;
  TranCode = TransactionTypeName(Type);
  Kind = MessageKind::kCredit;
  return true;
}

bool Transaction::ValidateDebit(const RequestFields& fields) {
  const std::string* tran_code = FindField(fields, kKeyTranCode);
  if (tran_code == nullptr) return Refuse(ResultCode, ReturnCode::kFieldTranCode);
  TransactionType type = TransactionType::kNone;
  if (*tran_code == kCmdSale) {
    type = TransactionType::kDebitSale;
  } else if (*tran_code == kCmdReturn) {
    type = TransactionType::kDebitReturn;
  } else {
    return Refuse(ResultCode, ReturnCode::kFieldTranCode);
  }

  const std::string* track = FindField(fields, kKeyTrack2);
  if (track == nullptr || track->size() < kMinCardLength || track->size() > kMaxTrackLength) {
    return Refuse(ResultCode, ReturnCode::kFieldTrack2);
  }
  AmountData.Swiped = true;

  if (!ReadAmount(fields, kKeyPurchase, true, AmountData.Purchase)) {
    return Refuse(ResultCode, ReturnCode::kFieldPurchase);
  }
  if (!ReadAmount(fields, kKeyCashBack, false, AmountData.CashBack) ||
      AmountData.CashBack.size() > kMaxCashBackDigits) {
    return Refuse(ResultCode, ReturnCode::kFieldCashBack);
  }
  AmountData.Authorize = SumOfCents(AmountData.Purchase, AmountData.CashBack);
  if (DigitsValue(AmountData.Authorize) <= 0) {
    return Refuse(ResultCode, ReturnCode::kFieldAuthorize);
  }

  const std::string* pin_block = FindField(fields, kKeyPinBlock);
  if (pin_block == nullptr || pin_block->size() != kPinFieldLength) {
    return Refuse(ResultCode, ReturnCode::kFieldPinBlock);
  }
  const std::string* derived_key = FindField(fields, kKeyDervdKey);
  if (derived_key == nullptr || derived_key->size() != kPinFieldLength) {
    return Refuse(ResultCode, ReturnCode::kFieldDervdKey);
  }

  const std::string* selection = FindField(fields, kKeySelection);
  if (selection != nullptr && *selection == kCmdSavings) {
    AmountData.DebitAccount = 'E';
  } else if (selection != nullptr && *selection == kCmdChecking) {
    AmountData.DebitAccount = 'D';
  } else {
    AmountData.DebitAccount = 'F';
  }

  const size_t equals = track->find('=');
  if (equals != std::string::npos) CardData.AcctNo = track->substr(0, equals);
  CardData.Track2 = *track;
  CardData.PINBlock = *pin_block;
  CardData.DervdKey = *derived_key;
  Type = type;
  TranCode = TransactionTypeName(Type);
  CardData.CardType = kCardDebit;
  Kind = MessageKind::kDebit;
  return true;
}

bool Transaction::ValidateAdmin(const RequestFields& fields) {
  const std::string* tran_code = FindField(fields, kKeyTranCode);
  if (tran_code == nullptr) return Refuse(ResultCode, ReturnCode::kFieldTranCode);
  if (*tran_code != kCmdServerVersion) {
    const std::string* tran_type = FindField(fields, kKeyTranType);
    if (tran_type == nullptr || *tran_type != kTranCodeAdministrative) {
      return Refuse(ResultCode, ReturnCode::kFieldTranCode);
    }
  }
  TransactionType type = TransactionType::kNone;
  if (*tran_code == kCmdBatchSummary) {
    type = TransactionType::kBatchSummary;
  } else if (*tran_code == kCmdServerVersion) {
    type = TransactionType::kServerVersion;
  } else if (*tran_code == kCmdBatchClose) {
    const std::string* batch_no = FindField(fields, kKeyBatchNo);
    if (batch_no == nullptr || batch_no->empty()) {
      return Refuse(ResultCode, ReturnCode::kFieldBatchNo);
    }
    const std::string* item_count = FindField(fields, kKeyBatchItemCount);
    if (item_count == nullptr || item_count->empty()) {
      return Refuse(ResultCode, ReturnCode::kFieldBatchItemCount);
    }
    BatchRequest.BatchNo = *batch_no;
    BatchRequest.BatchItemCount = *item_count;
    const struct {
      const std::string& key;
      std::string& field;
      bool amount;
    } totals[] = {
        {kKeyCreditPurchaseCount, BatchRequest.CreditPurchaseCount, false},
        {kKeyCreditReturnCount, BatchRequest.CreditReturnCount, false},
        {kKeyDebitPurchaseCount, BatchRequest.DebitPurchaseCount, false},
        {kKeyDebitReturnCount, BatchRequest.DebitReturnCount, false},
        {kKeyCreditPurchaseAmount, BatchRequest.CreditPurchaseAmount, true},
        {kKeyCreditReturnAmount, BatchRequest.CreditReturnAmount, true},
        {kKeyDebitPurchaseAmount, BatchRequest.DebitPurchaseAmount, true},
        {kKeyDebitReturnAmount, BatchRequest.DebitReturnAmount, true},
    };
    for (const auto& total : totals) {
      if (const std::string* value = FindField(fields, total.key)) {
        total.field = total.amount ? AmountToDigits(*value) : *value;
      }
    }
    type = TransactionType::kBatchClose;
  } else {
    return Refuse(ResultCode, ReturnCode::kFieldTranCode);
  }
  Type = type;
  TranCode = TransactionTypeName(Type);
  return true;
}

}  // namespace qvx

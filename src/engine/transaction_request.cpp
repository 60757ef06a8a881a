/*
 * Turns a request frame into a filled transaction record, or into the return code that refuses it.
 * SetRequest drives the work: DecodeEnvelope splits the frame and decrypts its payload, then
 * ProcessRequest has the plain text cut into a field map and handed to the credit, debit or admin
 * validator. The record carries the state between these steps: Status decides whether parsing goes
 * ahead, ResultCode holds the reason for a refusal, and a Type other than kNone marks an accepted
 * request. Many fields are copied as they pass, so a refused request can leave a partly filled
 * record.
 */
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

// Upper limit in characters for a whole track, separator included; credit and debit both apply it.
constexpr size_t kMaxTrackLength = 37;
// Lower limit for the card text before it is split, so for a swiped card it measures the whole
// track and not the account number alone.
constexpr size_t kMinCardLength = 8;
// Exact length of both the PIN block and the derived key of a debit request; the characters
// themselves are not examined here.
constexpr size_t kPinFieldLength = 16;
// Counts digits after the point is removed: "999.99" becomes "99999" and fits, "1000.00" becomes
// "100000" and is refused. Leading zeros count too.
constexpr size_t kMaxCashBackDigits = 5;

// A merchant parameter of the live set read as a decimal integer; absent or empty reads as 0.
int NumericParameter(int number) { return TextAsNumber(LiveParameters().GetValue(number)); }

// Read from the live parameters at each call; ValidateCredit asks once and keeps the answer in
// CreditRequest, so one request is judged by one value throughout.
bool IsRestaurant() { return NumericParameter(kParamMerchantCategory) == 1; }

// Null means the key is absent, while a key sent with no value gives a pointer to an empty text;
// callers rely on the difference. The pointer refers into the map and must not outlive it.
const std::string* FindField(const RequestFields& fields, const std::string& key) {
  const auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

std::string FirstChars(const std::string& text, size_t count) { return text.substr(0, count); }

// Keeps the end of a text, where running numbers differ: "000123456789" cut to 10 gives
// "0123456789". A shorter text comes back whole, which also keeps the subtraction from wrapping.
std::string LastChars(const std::string& text, size_t count) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

// Key before the first '=', value after it; a field without '=' is ignored, a later key wins.
void AddField(const std::string& field, RequestFields& fields) {
  // Only the first '=' separates, because a value may hold one itself: a track such as "1234=2712"
  // must arrive complete for the later split at its own '='.
  const size_t equals = field.find('=');
  if (equals != std::string::npos) fields[field.substr(0, equals)] = field.substr(equals + 1);
}

// Cuts the text at each field separator. Two separators in a row give an empty field, which
// AddField drops because it has no '='.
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
  // The last field needs no separator behind it; without this step it would be lost.
  if (!field.empty()) AddField(field, fields);
  return fields;
}

// Value of a text of digits; AmountToDigits of a valid amount has at most eight.
int64_t DigitsValue(const std::string& digits) { return std::strtoll(digits.c_str(), nullptr, 10); }

// An empty text counts as 0, so an absent gratuity or cash back needs no special case. Leading
// zeros vanish: "0500" and "" give "500".
std::string SumOfCents(const std::string& a, const std::string& b) {
  return std::to_string(DigitsValue(a) + DigitsValue(b));
}

// Reads the amount under `key` into `cents`. False when a required amount is missing or a
// present one is invalid; an absent optional amount leaves `cents` as it is.
bool ReadAmount(const RequestFields& fields, const std::string& key, bool required,
                std::string& cents) {
  const std::string* value = FindField(fields, key);
  // An absent amount is a failure only when it is required; this is the one path that returns true
  // without writing `cents`.
  if (value == nullptr) return !required;
  if (!IsValidAmountText(*value)) return false;
  cents = AmountToDigits(*value);
  return true;
}

// Stores the code and returns false, so that a validator can record the reason and leave in one
// statement.
bool Refuse(int32_t& result_code, int32_t code) {
  result_code = code;
  return false;
}

// The leading decimal value of the first `count` characters.
long PrefixValue(const std::string& text, size_t count) {
  long value = 0;
  for (size_t i = 0; i < count && i < text.size(); ++i) {
    // Stops at the first character that is not a digit, so "36A4" with a count of 4 gives 36. A
    // text shorter than `count` gives the value of what is there.
    if (text[i] < '0' || text[i] > '9') break;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Both ends belong to the range.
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

// A value that fails this rule does not refuse the request: ReadVerification then leaves the CVV
// out of the record. Visa alone accepts the two marker words in place of digits, and it takes
// exactly three digits where the other types take three or four.
bool PassesCvvRule(const std::string& card_type, const std::string& cvv) {
  if (card_type == kCardVisa) {
    return cvv == kCmdNone || cvv == kCmdIllegible || (cvv.size() == 3 && IsAllDigits(cvv));
  }
  return (cvv.size() == 3 || cvv.size() == 4) && IsAllDigits(cvv);
}

// A credit request while its checks run.
struct CreditRequest {
  // Keeps a reference to the caller's field map, so the object must not outlive the map;
  // ValidateCredit holds it on the stack for the length of its check loop.
  CreditRequest(const RequestFields& fields, bool restaurant)
      : fields(fields), restaurant(restaurant) {}

  const RequestFields& fields;
  const bool restaurant;
  // Set by the first check and read by the later ones. It reaches the record's Type only after the
  // whole list has passed.
  TransactionType type = TransactionType::kNone;
  std::string card;      // the track, or the account number of a keyed card
  std::string exp_date;  // MMYY of a keyed card
};

// One check of a credit request, in the order the checks run: it takes its fields into the
// record and gives 0, or the return code that refuses the request (the record then keeps what
// the checks before it took).
using CreditCheck = int32_t (*)(Transaction& record, CreditRequest& request);

int32_t CheckCreditTranCode(Transaction&, CreditRequest& request) {
  // Maps the request's command word to a type. Two words lead to kPreAuthCapture, so an adjustment
  // is handled as a capture from here on and takes the capture's name in TranCode.
  const struct {
    const std::string& name;
    TransactionType type;
    bool restaurant_only;
  } commands[] = {
      {kCmdSale, TransactionType::kSale, false},
      {kCmdReturn, TransactionType::kReturn, false},
      {kCmdVoidSale, TransactionType::kVoidSale, false},
      {kCmdVoidReturn, TransactionType::kVoidReturn, false},
      {kCmdAuthOnly, TransactionType::kAuthOnly, false},
      {kCmdVoiceAuth, TransactionType::kVoiceAuth, false},
      {kCmdPreAuth, TransactionType::kPreAuth, true},
      {kCmdPreAuthCapture, TransactionType::kPreAuthCapture, true},
      {kCmdAdjust, TransactionType::kPreAuthCapture, true},
  };
  const std::string* tran_code = FindField(request.fields, kKeyTranCode);
  if (tran_code == nullptr) return ReturnCode::kFieldTranCode;
  for (const auto& command : commands) {
    if (*tran_code != command.name) continue;
    // A known command at the wrong kind of merchant gets its own code, which tells it apart from
    // an unknown command.
    if (command.restaurant_only && !request.restaurant) return ReturnCode::kNotRestaurant;
    request.type = command.type;
    return 0;
  }
  return ReturnCode::kFieldTranCode;
}

// A swiped card's track, else a keyed card's account number.
int32_t ReadCard(Transaction& record, CreditRequest& request) {
  // The presence of the field decides, not its content: an empty Track2 still counts as swiped,
  // hides any AcctNo and is then refused by CheckCardLength.
  if (const std::string* track = FindField(request.fields, kKeyTrack2)) {
    // Set before the length test, because ReadKeyedCardData and SplitCard choose their path by
    // this flag.
    record.AmountData.Swiped = true;
    if (track->size() > kMaxTrackLength) return ReturnCode::kFieldTrack2;
    request.card = *track;
    return 0;
  }
  const std::string* account = FindField(request.fields, kKeyAcctNo);
  if (account == nullptr) return ReturnCode::kFieldAcctNo;
  request.card = *account;
  return 0;
}

// A keyed card's expiry date and its address check data.
int32_t ReadKeyedCardData(Transaction& record, CreditRequest& request) {
  if (record.AmountData.Swiped) return 0;
  const std::string* exp_date = FindField(request.fields, kKeyExpDate);
  // SplitCard takes two characters from position 2 of this text, so the length of four must be
  // settled here. Whether they are digits is not tested.
  if (exp_date == nullptr || exp_date->size() != 4) return ReturnCode::kFieldExpDate;
  request.exp_date = *exp_date;
  if (const std::string* zip = FindField(request.fields, kKeyZip)) {
    record.CardData.Zip = *zip;
    // A Zip field that is present but empty is stored, yet does not ask for an address check. The
    // address is looked up only when a Zip field exists.
    record.AmountData.HasAvs = !zip->empty();
    if (const std::string* address = FindField(request.fields, kKeyAddress)) {
      record.CardData.Address = *address;
    }
  }
  return 0;
}

int32_t CheckCardLength(Transaction&, CreditRequest& request) {
  return request.card.size() < kMinCardLength ? ReturnCode::kFieldAcctNo : 0;
}

// A pre-authorization's Authorize, the Purchase and the optional Gratuity.
int32_t ReadCreditAmounts(Transaction& record, CreditRequest& request) {
  AmountFields& amounts = record.AmountData;
  // Only a pre-authorization must bring its own Authorize; for the other types
  // CheckAuthorizedAmount works it out from the two amounts read below.
  if (request.type == TransactionType::kPreAuth &&
      !ReadAmount(request.fields, kKeyAuthorize, true, amounts.Authorize)) {
    return ReturnCode::kFieldAuthorize;
  }
  if (!ReadAmount(request.fields, kKeyPurchase, true, amounts.Purchase)) {
    return ReturnCode::kFieldPurchase;
  }
  if (!ReadAmount(request.fields, kKeyGratuity, false, amounts.Gratuity)) {
    return ReturnCode::kFieldGratuity;
  }
  return 0;
}

// Any other type authorizes the purchase and the gratuity; a restaurant's sale may authorize
// more, and an invalid Authorize is then ignored.
int32_t CheckAuthorizedAmount(Transaction& record, CreditRequest& request) {
  AmountFields& amounts = record.AmountData;
  if (request.type != TransactionType::kPreAuth) {
    // For example, a purchase of 20.00 and a gratuity of 3.00 give "2300". If a restaurant's sale
    // also sends Authorize=25.00, "2500" takes its place.
    amounts.Authorize = SumOfCents(amounts.Purchase, amounts.Gratuity);
    std::string authorize;
    if (request.type == TransactionType::kSale && request.restaurant &&
        ReadAmount(request.fields, kKeyAuthorize, true, authorize)) {
      amounts.Authorize = authorize;
    }
  }
  // Applies to every type, the pre-authorization with its own amount included, so a total of zero
  // cents does not get past this point.
  return DigitsValue(amounts.Authorize) <= 0 ? ReturnCode::kFieldAuthorize : 0;
}

// The account number, expiry and track of the card: a keyed card's track is AcctNo "=" YYMM; a
// swiped track gives the account number before its '=' and the expiry after it.
int32_t SplitCard(Transaction& record, CreditRequest& request) {
  CardFields& card = record.CardData;
  const std::string& text = request.card;
  // Starts with the whole text as the account number; it stays so for a keyed card and for a track
  // without '='.
  card.AcctNo = text;
  card.ExpDate = request.exp_date;
  if (!record.AmountData.Swiped) {
    // The expiry is turned round for the track: account 12345678 with expiry "1227" gives
    // "12345678=2712".
    card.Track2 = text + "=" + request.exp_date.substr(2, 2) + request.exp_date.substr(0, 2);
    return 0;
  }
  card.Track2 = text;
  const size_t equals = text.find('=');
  if (equals == std::string::npos) return 0;
  // The reverse turn for a swiped card: "12345678=2712101" gives the expiry "1227". When the text
  // is too short for this, ExpDate stays empty, since request.exp_date is filled for keyed cards
  // only.
  if (text.size() - equals - 1 > 4) {
    const std::string yymm = text.substr(equals + 1, 4);
    card.ExpDate = yymm.substr(2, 2) + yymm.substr(0, 2);
  }
  card.AcctNo = text.substr(0, equals);
  return 0;
}

// Runs after SplitCard, since AcctNo must no longer hold the rest of the track. The card type is
// stored even when the check digit fails, and ReadVerification needs it for the CVV rule.
int32_t CheckCheckDigit(Transaction& record, CreditRequest&) {
  record.CardData.CardType = CardTypeFromAccount(record.CardData.AcctNo);
  return LuhnCheck(record.CardData.AcctNo) ? 0 : ReturnCode::kInvalidCheckDigit;
}

// Voids, voice authorizations and captures name the approval they refer to.
int32_t ReadAuthCode(Transaction& record, CreditRequest& request) {
  // Of the voids, only the void of a sale needs the code; an adjustment needs it as well because
  // it has become kPreAuthCapture. Other types ignore an AuthCode that was sent.
  if (request.type != TransactionType::kVoidSale && request.type != TransactionType::kVoiceAuth &&
      request.type != TransactionType::kPreAuthCapture) {
    return 0;
  }
  const std::string* auth_code = FindField(request.fields, kKeyAuthCode);
  if (auth_code == nullptr) return ReturnCode::kFieldAuthCode;
  record.AuthCode = FirstChars(*auth_code, 6);
  return 0;
}

// The CVV when it passes the card type's rule, and the terminal's own CVV and AVS results.
int32_t ReadVerification(Transaction& record, CreditRequest& request) {
  // Nothing here refuses the request: this check returns 0 whatever the fields hold.
  if (const std::string* cvv = FindField(request.fields, kKeyCvvData)) {
    if (PassesCvvRule(record.CardData.CardType, *cvv)) {
      record.AmountData.HasCvv = true;
      record.CardData.CVVData = *cvv;
    }
  }
  if (const std::string* value = FindField(request.fields, kKeyCvvResult)) {
    record.HostResult.CVVResult = *value;
  }
  if (const std::string* value = FindField(request.fields, kKeyAvsResult)) {
    record.HostResult.AVSResult = *value;
  }
  return 0;
}

// The order is part of the rules. The type comes first because the amounts and the approval depend
// on it, the card is read before its length and expiry are tested, and the split comes before the
// check digit, which in turn sets the card type for the CVV rule. The first failure decides the
// return code, so moving an entry changes which error a client sees.
constexpr CreditCheck kCreditChecks[] = {
    CheckCreditTranCode,   ReadCard,  ReadKeyedCardData, CheckCardLength, ReadCreditAmounts,
    CheckAuthorizedAmount, SplitCard, CheckCheckDigit,   ReadAuthCode,    ReadVerification,
};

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
  // The first character picks the group, then length and prefix must both fit; whatever fails
  // inside a group falls through to kCardOther. A 14-character account starting with 36 is
  // Discover, for example, while the same prefix with 15 characters is not.
  switch (account[0]) {
    case '2':
      if (length == 16 && InRanges(six, {{222100, 272099}})) return kCardMasterCard;
      break;
    case '3':
      if (length == 15 && (two == 34 || two == 37)) return kCardAmex;
      if (length == 14 && two == 36) return kCardDiscover;
      // Some of these ranges overlap, which does no harm because one match is enough: 3096 to 3102
      // adds only 3100 to 3102 to the first range.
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
      // The ranges for 13 characters are narrower than those above: prefix 623000 is Discover with
      // 16 characters but falls to "OTHER" with 13.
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

// Walks from the right and doubles every second digit. For "59" the 9 counts as it is, the 5
// doubles to 10 and counts as 1, and the total of 10 passes.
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

// "-12.50" and "12.50" both give "1250", so the sign is lost and the direction of the money must
// come from the transaction type. Other characters are kept, which is why ReadAmount tests the
// text first.
std::string AmountToDigits(const std::string& amount) {
  const std::string text = amount.empty() ? ".00" : amount;
  std::string digits;
  for (char c : text) {
    if (c != '.' && c != '-' && c != '+') digits += c;
  }
  return digits;
}

// The two steps must run in this order: decoding replaces RequestText with the plain text that
// parsing then reads.
void Transaction::SetRequest(const std::string& frame) {
  RequestText = frame;
  RequestDecrypted = false;
  DecodeEnvelope();
  ProcessRequest();
}

void Transaction::DecodeEnvelope() {
  // Holds for every path that sets nothing more exact, such as the early returns, an abort and an
  // unknown kind.
  ResultCode = ReturnCode::kUnrecognizedFormat;
  const size_t fs = RequestText.find(kFs);
  if (fs == std::string::npos) {
    UserTraceData = RequestText;
    return;
  }
  // What stands before the first field separator is kept as trace data; without a separator or an
  // STX the whole frame is kept instead.
  UserTraceData = RequestText.substr(0, fs);
  const size_t stx = RequestText.find(kStx);
  if (stx == std::string::npos) {
    UserTraceData = RequestText;
    return;
  }
  // Behind the separator there must be the kind character and at least one more, or the read of
  // the kind below would have nothing to stand on.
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
      // An abort is not an error, but it is not kValid either, so ProcessRequest does nothing with
      // it.
      Status = RequestStatus::kAbort;
      break;
    case '2': {
      Status = RequestStatus::kValid;
      // The key span has to be cut out before the payload is taken, and the && below fixes that
      // order. The plain text goes to a separate string, so a failed decryption does not overwrite
      // RequestText with a partial result.
      std::string plain;
      // The payload starts where it started in the frame, before the key span was cut out.
      if (ExtractKeyBlob(RequestText) &&
          DecryptRequest(SafeMidFrom(RequestText, static_cast<int>(stx + 1)), plain)) {
        RequestText = plain;
        RequestDecrypted = true;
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

// "AB", DC1, "0F2C", DC2, "CD" becomes "ABCD" with KeyBlob "0F2C". The search for DC2 starts at
// DC1, so an earlier DC2 is ignored. When a mark is missing, the text is unchanged and KeyBlob is
// empty.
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

// Needs the KeyBlob that ExtractKeyBlob stored. Two marks with nothing between them pass that
// step, and the empty blob is refused here.
bool Transaction::DecryptRequest(const std::string& cipher_hex, std::string& plain) {
  std::string blob;
  if (!KeyBlobBytes(KeyBlob, blob)) return false;
  return GetCryptoService().DecryptWithKeyBlob(blob, cipher_hex, plain);
}

// Reuses the key blob that came with the request, so it works only after a frame has brought one;
// KeyBlob must survive until the response is built.
bool Transaction::EncryptResponse(const std::string& plain, std::string& cipher_hex) {
  std::string blob;
  if (!KeyBlobBytes(KeyBlob, blob)) return false;
  return GetCryptoService().EncryptWithKeyBlob(blob, cipher_hex, plain);
}

void Transaction::ProcessRequest() {
  if (Status != RequestStatus::kValid) return;
  ParseAndValidate();
  // The validators set Type near their end, after the tests, so kNone at this point means that the
  // request was refused.
  if (Type == TransactionType::kNone) Status = RequestStatus::kError;
}

void Transaction::ParseAndValidate() {
  // Stays in place when a request is accepted, because the validators write ResultCode only to
  // refuse. Success must be read from Type and Status, not from this code.
  ResultCode = ReturnCode::kInvalidCommandFormat;
  const RequestFields fields = SplitRequestText(RequestText);

  // The tests from here on run in a fixed order, and the first missing field decides the code that
  // is reported.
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
  // The parameter gives the default and a known AccountSource overrides it in either direction; an
  // unknown source leaves the default.
  AmountData.IsCat = NumericParameter(kParamTerminalType) == 1;
  if (const std::string* source = FindField(fields, kKeyAccountSource)) {
    if (*source == kEntryMsr || *source == kEntryContactless) AmountData.IsCat = false;
    if (*source == kEntryCatMsr || *source == kEntryCatContactless) AmountData.IsCat = true;
  }

  // Leaves before the invoice and reference numbers are looked at, so an admin request may omit
  // them.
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
  // The host result starts out with the request's own reference number.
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
  // The checks set these flags only on some paths, so both are cleared first; a keyed card, for
  // instance, never writes Swiped.
  AmountData.Swiped = false;
  AmountData.HasAvs = false;
  CreditRequest request(fields, IsRestaurant());
  for (CreditCheck check : kCreditChecks) {
    if (int32_t refused = check(*this, request)) return Refuse(ResultCode, refused);
  }
  // Reached only when no check refused, so a refusal leaves Type, TranCode and Kind as they were.
  Type = request.type;
  TranCode = TransactionTypeName(Type);
  Kind = MessageKind::kCredit;
  return true;
}

// Debit has no keyed form: a track, a PIN block and a derived key are all required. The amounts
// are stored as they pass, the card data only after the last test.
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
  // An absent cash back is accepted, and the size limit then applies to whatever the field already
  // held.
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

  // The choice of account is optional: a missing or unknown Selection gives 'F' and does not
  // refuse the request.
  const std::string* selection = FindField(fields, kKeySelection);
  if (selection != nullptr && *selection == kCmdSavings) {
    AmountData.DebitAccount = 'E';
  } else if (selection != nullptr && *selection == kCmdChecking) {
    AmountData.DebitAccount = 'D';
  } else {
    AmountData.DebitAccount = 'F';
  }

  const size_t equals = track->find('=');
  // A track without '=' is accepted, but AcctNo is then not written.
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
  // The server version is the one command that may come without the administrative TranType.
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
    // Batch number and item count are required and must not be empty; the totals that follow are
    // optional.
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
    // Each row pairs a request key with a reference to its place in the record, so the loop writes
    // straight into BatchRequest. The flag marks money.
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
        // Counts are copied as sent, while "150.25" becomes "15025" and an empty amount becomes
        // "00". A total that was not sent leaves its field alone.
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

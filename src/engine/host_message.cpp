// The host messages of Transaction: one fixed-width text per record, in the processor's five
// forms (credit, debit, batch summary, batch close, reversal) behind a common 53-character head.
#include <algorithm>
#include <ctime>
#include <string>

#include "engine/host_fields.h"
#include "engine/transaction.h"
#include "platform/clock.h"
#include "shared/constants.h"
#include "shared/control_chars.h"
#include "shared/logger.h"
#include "shared/merchant_parameters.h"
#include "shared/settings_store.h"
#include "shared/stan_counter.h"

namespace qvx {
namespace {

// The NUL lets the array be appended as a C string; the message gains the two FS characters and no
// NUL.
constexpr char kEndOfMessage[] = {kFs, kFs, '\0'};
constexpr int kTraceWidth = 6;
constexpr int kAmountWidth = 7;
// The same 37 at which CardFieldText cuts a track, so the resize in CardField pads and never cuts.
// The two must change together.
constexpr size_t kCardFieldWidth = 37;

// Holds references and copies nothing, so the strings CodesFor puts in must outlive the use of the
// result.
struct HostCodes {
  const std::string& first_class;
  const std::string& second_class;
  const std::string& transaction;
};

// Asked twice for one record: by CodesFor for the class codes and by BuildCreditRequest for the
// body. Both must get the same answer, or the codes of one form would precede the body of the
// other, so neither flag may change in between.
bool UsesVerificationForm(const Transaction& record) {
  return record.AmountData.HasAvs || record.AmountData.HasCvv;
}

HostCodes CodesFor(const Transaction& record) {
  switch (record.Type) {
    case TransactionType::kSale:
    case TransactionType::kPreAuth:
    case TransactionType::kAuthOnly: {
      const std::string& code =
          record.Type == TransactionType::kSale ? kHostTranCode13 : kHostTranCode05;
      if (UsesVerificationForm(record)) return {kHostClassF0, kHostSecondClassF2, code};
      return {kHostClassN0, kHostSecondClassNT, code};
    }
    case TransactionType::kReturn:
      return {kHostClassN0, kHostSecondClassN0, kHostTranCode34};
    case TransactionType::kVoidSale:
    case TransactionType::kVoidReturn:
      return {kHostClassN0, kHostSecondClassN0, kHostTranCode32};
    case TransactionType::kVoiceAuth:
    case TransactionType::kPreAuthCapture:
      return {kHostClassN0, kHostSecondClassN8, kHostTranCode11};
    case TransactionType::kDebitSale:
      return {kHostClassN1, kHostSecondClassD3, kHostTranCode13};
    case TransactionType::kDebitReturn:
      return {kHostClassN1, kHostSecondClassD3, kHostTranCode34};
    case TransactionType::kBatchSummary:
      return {kHostClassN2, kHostSecondClassN2, kHostTranCode96};
    case TransactionType::kBatchClose:
      return {kHostClassN2, kHostSecondClassN2, kHostTranCode90};
    case TransactionType::kReversal:
    default:
      return {kHostClassN0, kHostSecondClassN0, kHostTranCode30};
  }
}

// The next number of the trace counter; a counter failure is logged and its number used.
std::string NextTraceNumber() {
  std::string error;
  int number = GetStanCounter().Next(error);
  if (!error.empty()) GetLogger().Log("%s", error.c_str());
  // Six digits: 42 becomes 000042, and of 1234567 the last six, 234567, stay.
  return IntToZeroPadded(number, kTraceWidth);
}

// Voids carry the reference number of the transaction they void; reversals the trace number of
// the one they reverse; every other message takes the counter's next number.
std::string TraceNumberFor(Transaction& record) {
  // The number sent is also stored in Stan, except for a reversal, which reads Stan and leaves it
  // as it was.
  if (record.TakesTraceNumber()) {
    record.Stan = NextTraceNumber();
    return record.Stan;
  }
  if (record.Type == TransactionType::kReversal) return ZeroPadLeft(record.Stan, kTraceWidth);
  const std::string& ref = record.RefNo;
  // Limiting `keep` to the length stops the subtraction below from wrapping on a short reference.
  // 12345678 gives 345678, and 42 gives 000042.
  size_t keep = std::min<size_t>(ref.size(), kTraceWidth);
  record.Stan = ZeroPadLeft(ref.substr(ref.size() - keep), kTraceWidth);
  return record.Stan;
}

// The local date (MMDDYY) and time (HHMM) of one reading of the clock.
std::string LocalDateAndTime() {
  // With two readings, midnight falling between them could pair the old date with the new time.
  // The pattern makes ten digits, which fit the buffer with their NUL.
  std::tm now = platform::LocalTime(platform::Now());
  char text[16];
  size_t length = std::strftime(text, sizeof text, "%m%d%y%H%M", &now);
  return std::string(text, length);
}

// The 53 characters every message starts with. Takes the trace number before the clock.
std::string Head(Transaction& record) {
  // One copy serves the whole head, so the merchant and terminal values come from the same set
  // even if a new one is stored meanwhile.
  ParamMap params = LiveParameters();
  std::string merchant = params.GetValue(kParamMerchantId);
  HostCodes codes = CodesFor(record);
  // Kept in a local because the operands of the + chain below have no fixed order of evaluation;
  // inside it the clock could be read first.
  std::string trace = TraceNumberFor(record);
  // The merchant value goes in twice, cut or padded to four characters in front and to eight at
  // the end. Trace, date and time, and terminal add 6, 10 and 15, which makes 43 and leaves ten of
  // the 53 for the codes.
  return PadRight(merchant, 4) + kHostCodeZ01 + kHostCodeBlank + codes.first_class +
         codes.second_class + codes.transaction + trace + LocalDateAndTime() +
         PadRight(params.GetValue(kParamTerminalId), 15) + PadRight(merchant, 8);
}

// How the card field is made: a credit card as it came, or cut after the expiry of a swiped
// track; keyed cards are padded with "M" characters. Debit cards always come from a track.
enum class CardForm { kCredit, kCreditCutAfterExpiry, kDebit };

// The track (or keyed account, "=" and expiry) in 37 characters.
std::string CardField(const Transaction& record, CardForm form) {
  bool swiped = record.AmountData.Swiped;
  // The cut needs both the form and a swiped card; a keyed account goes through uncut in either
  // credit form.
  std::string card =
      CardFieldText(record.CardData.Track2, form == CardForm::kCreditCutAfterExpiry && swiped);
  // A keyed 16-digit account with "=" and four expiry digits is 21 characters long, so 16 fill
  // characters follow. The debit form is filled with blanks whatever the swiped flag says.
  card.resize(kCardFieldWidth, swiped || form == CardForm::kDebit ? ' ' : kHostCodeM[0]);
  return card;
}

std::string Amount(const Transaction& record) {
  // 1250 becomes 0001250. A text longer than seven characters would lose its leading ones, so the
  // amount must fit beforehand.
  return ZeroPadLeft(record.AmountData.Authorize, kAmountWidth);
}

// The sale forms send this flag as a letter; FollowUpBody sends the same flag as "2" or "1".
std::string CatIndicator(const Transaction& record) { return record.AmountData.IsCat ? "C" : "A"; }

// The card verification block of the verification form: presence indicator and value, or blanks.
std::string CvvBlock(const Transaction& record) {
  const std::string& card_type = record.CardData.CardType;
  bool supported = card_type == kCardMasterCard || card_type == kCardAmex ||
                   card_type == kCardVisa || card_type == kCardDiscover;
  // Both ways out give five characters, so the fields behind the block keep their positions.
  if (!record.AmountData.HasCvv || !supported) return std::string(5, ' ');
  const std::string& cvv = record.CardData.CVVData;
  std::string indicator = " ";
  if (card_type == kCardVisa) {
    indicator = cvv == kCmdNone ? "9" : cvv == kCmdIllegible ? "2" : "1";
  }
  // A Visa value of 123 gives "1123 "; on the other supported cards it gives " 123 ".
  return indicator + PadRight(cvv, 4);
}

std::string VerificationBody(const Transaction& record) {
  std::string body = kHostCodeC + Amount(record) + CvvBlock(record) + "  " + CatIndicator(record) +
                     " " + kHostDialPlaceholder + "FA" + std::string(40, ' ') + kFs + "AV";
  // Without address data the "AV" mark stays and the next FS follows it at once. With it, exactly
  // 9 + 20 = 29 characters stand between them.
  if (record.AmountData.HasAvs) {
    body += PadRight(record.CardData.Zip, 9) + PadRight(record.CardData.Address, 20);
  }
  return body + kFs + "VD" + record.OperatorData.OperatorID + kEndOfMessage;
}

std::string PlainSaleBody(const Transaction& record) {
  return kHostCodeC + Amount(record) + CatIndicator(record) + "   " + kHostDialPlaceholder +
         record.OperatorData.OperatorID + kEndOfMessage;
}

// Return, voids, VoiceAuth and PreAuthCapture; the last two carry the authorization code.
std::string FollowUpBody(const Transaction& record) {
  std::string body = kHostCodeC + Amount(record);
  if (record.Type == TransactionType::kVoiceAuth ||
      record.Type == TransactionType::kPreAuthCapture) {
    // The six blanks in front guarantee at least six characters, so the subtraction cannot wrap:
    // AB12 becomes "  AB12", and a longer code keeps its last six.
    std::string code = "      " + record.AuthCode;
    body += code.substr(code.size() - 6);
    body += record.CardData.CardType == kCardVisa ? "5" : " ";
    body += record.AmountData.IsCat ? "2" : "1";
  }
  return body + kHostDialPlaceholder + record.OperatorData.OperatorID + kEndOfMessage;
}

CardForm CreditCardForm(TransactionType type) {
  // The types left out, the sale forms and Return, send up to 37 characters of the track, with
  // whatever follows the expiry.
  bool cut = type == TransactionType::kVoidSale || type == TransactionType::kVoidReturn ||
             type == TransactionType::kVoiceAuth || type == TransactionType::kPreAuthCapture;
  return cut ? CardForm::kCreditCutAfterExpiry : CardForm::kCredit;
}

}  // namespace

bool Transaction::TakesTraceNumber() const {
  switch (Type) {
    case TransactionType::kReversal:
    case TransactionType::kVoidSale:
    case TransactionType::kVoidReturn:
      return false;
    // A type added later takes a new number unless it is listed above. TraceNumberFor treats every
    // listed type but the reversal as a void and reads its RefNo.
    default:
      return true;
  }
}

bool Transaction::BuildHostRequest() {
  // Build once per message: each call takes another number from the trace counter for the types
  // that use it.
  switch (Type) {
    case TransactionType::kDebitSale:
    case TransactionType::kDebitReturn:
      return BuildDebitRequest();
    case TransactionType::kBatchSummary:
    case TransactionType::kBatchClose:
      return BuildBatchRequest();
    case TransactionType::kReversal:
      return BuildReversalRequest();
    default:
      return BuildCreditRequest();
  }
}

bool Transaction::BuildCreditRequest() {
  // Head may change Stan, but CardField does not read it, so the order in which the two operands
  // are evaluated makes no difference.
  std::string message = Head(*this) + CardField(*this, CreditCardForm(Type));
  switch (Type) {
    case TransactionType::kSale:
    case TransactionType::kPreAuth:
    case TransactionType::kAuthOnly:
      message += UsesVerificationForm(*this) ? VerificationBody(*this) : PlainSaleBody(*this);
      break;
    default:
      message += FollowUpBody(*this);
      break;
  }
  HostResult.HostRequest = message;
  return true;
}

bool Transaction::BuildDebitRequest() {
  // Fixed widths up to the placeholder: head 53, card 37, account 1, amount 7, key 16, PIN block
  // 16, cash back 6 and six zeros, 142 characters in all. A change to one width moves everything
  // behind it.
  HostResult.HostRequest = Head(*this) + CardField(*this, CardForm::kDebit) +
                           AmountData.DebitAccount + Amount(*this) +
                           PadRight(CardData.DervdKey, 16) + PadRight(CardData.PINBlock, 16) +
                           ZeroPadLeft(AmountData.CashBack, 6) + "000000" + kHostDialPlaceholder +
                           OperatorData.OperatorID + kEndOfMessage;
  return true;
}

bool Transaction::BuildBatchRequest() {
  if (Type == TransactionType::kBatchSummary) {
    Kind = MessageKind::kBatchSummary;
    // The "-1" fills the two characters that hold the batch number in a batch close.
    HostResult.HostRequest = Head(*this) + "-1" + kHostDialPlaceholder + kEndOfMessage;
    return true;
  }
  Kind = MessageKind::kBatchClose;
  const BatchRequestFields& totals = BatchRequest;
  // Two blanks in front make the last two characters always available: 7 becomes " 7", and 123
  // becomes "23".
  std::string batch_no = "  " + totals.BatchNo;
  // Purchases take 5 characters for the count and 9 for the amount, returns 4 and 7. With the
  // head, 194 characters precede the placeholder.
  HostResult.HostRequest =
      Head(*this) + batch_no.substr(batch_no.size() - 2) + std::string(48, '0') +
      ZeroPadLeft(totals.CreditPurchaseCount, 5) + ZeroPadLeft(totals.CreditPurchaseAmount, 9) +
      ZeroPadLeft(totals.DebitPurchaseCount, 5) + ZeroPadLeft(totals.DebitPurchaseAmount, 9) +
      std::string(22, '0') + ZeroPadLeft(totals.CreditReturnCount, 4) +
      ZeroPadLeft(totals.CreditReturnAmount, 7) + ZeroPadLeft(totals.DebitReturnCount, 4) +
      ZeroPadLeft(totals.DebitReturnAmount, 7) + "DTP" + std::string(8, '0') + "00500000" +
      kHostDialPlaceholder + kEndOfMessage;
  return true;
}

bool Transaction::BuildReversalRequest() {
  Kind = MessageKind::kReversal;
  // Type is the reversal itself here, so the original type has to tell debit from credit. Stan
  // must already hold the original's trace number, since Head pads it and takes no new one.
  bool debit =
      OriginalType == TransactionType::kDebitSale || OriginalType == TransactionType::kDebitReturn;
  std::string account = debit ? std::string(1, AmountData.DebitAccount) : kHostCodeC;
  HostResult.HostRequest = Head(*this) + CardField(*this, CardForm::kCreditCutAfterExpiry) +
                           account + Amount(*this) + kHostReversalDialPlaceholder +
                           OperatorData.OperatorID + kEndOfMessage;
  return true;
}

}  // namespace qvx

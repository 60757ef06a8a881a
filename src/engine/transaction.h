// Transaction: one terminal request on its way through the system, from the received frame to
// the framed answer, with the host message and the processor's reply in between. A record is a
// plain value: it has no lock, threads hand copies to each other through a TransactionQueue and
// no record refers to another. Not thread-safe; each thread works on its own copy.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvx {

enum class TransactionType : int32_t {
  kNone = 0,
  kSale = 1,
  kReturn = 2,
  kVoidSale = 3,
  kVoidReturn = 4,
  kVoiceAuth = 5,
  kPreAuth = 6,
  kAuthOnly = 7,
  kPreAuthCapture = 8,
  kDebitSale = 9,
  kDebitReturn = 10,
  kBatchSummary = 11,
  kBatchClose = 12,
  kReversal = 13,
  kServerVersion = 14,
};

// Outcome of decoding and validating a request.
enum class RequestStatus : int32_t {
  kValid = 0,  // acknowledged and queued
  kAbort = 1,  // cancels the same requester's queued records
  kError = 2,  // answered at once with the error document of ResultCode
};

enum class ProcessingState : int32_t {
  kNew = 0,
  kQueued = 1,
  kDispatched = 2,
  kCancelled = 3,
  kLinkFailed = 4,
  kNotStarted = 5,
  kFinished = 6,
  kResponseReady = 7,
  kWaitingForDial = 8,
  kDialDone = 9,
  kDialFailedBeforeSend = 10,
  kDialFailedAfterConnect = 11,
  kReversalRequested = 12,
};

// Kind of host message: credit and debit are set by validation, the others by the builders.
enum class MessageKind : int32_t {
  kCredit = 0,
  kDebit = 1,
  kBatchSummary = 2,
  kBatchClose = 3,
  kReversal = 4,
};

// "Sale", "Return", ... for the type number; "INVALID" for 0, 13 and every number out of range.
std::string TransactionTypeName(int32_t type);
std::string TransactionTypeName(TransactionType type);

// Types 1, 2, 5, 8, 9 and 10: a failure after the request may have reached the processor is
// reversed.
bool IsReversibleType(TransactionType type);

// States 3, 4, 5 and 7: the record's answer is due to its terminal.
bool IsAnswerDue(ProcessingState state);

// The request's key=value fields, alive only while a request is validated.
using RequestFields = std::unordered_map<std::string, std::string>;

struct CardFields {
  std::string AcctNo;
  std::string ExpDate;  // MMYY
  std::string Track2;   // the track as swiped; keyed: AcctNo "=" YYMM
  std::string CardType;
  std::string Name;
  std::string PINBlock;
  std::string DervdKey;
  std::string Address;
  std::string Zip;
  std::string CVVData;  // kept only when it passed the CVV rule
};

// Amounts are texts of whole cents without a point; an empty text means no amount.
struct AmountFields {
  std::string Authorize;
  std::string CashBack;
  std::string Gratuity;
  std::string Purchase;
  char DebitAccount = 0;  // 'E' savings, 'D' checking, 'F' any other; 0 none
  bool Swiped = false;
  bool HasAvs = false;
  bool HasCvv = false;
  bool IsCat = false;
};

struct MerchantFields {
  std::string MerchantID;
};

struct OperatorFields {
  std::string OperatorID;
  std::string Memo;
  std::string TerminalID;
};

// The processor's batch answer. Counts are decimal texts, amounts decimal texts with a point.
struct BatchResultFields {
  std::string TextResponse;
  std::string BatchNo;
  std::string BatchItemCount;
  std::string NetBatchTotal;
  std::string CreditPurchaseCount;
  std::string CreditPurchaseAmount;
  std::string CreditReturnCount;
  std::string CreditReturnAmount;
  std::string DebitPurchaseCount;
  std::string DebitPurchaseAmount;
  std::string DebitReturnCount;
  std::string DebitReturnAmount;
};

struct HostResultFields {
  bool Approved = false;
  bool Captured = false;
  bool AdminSuccess = false;
  int32_t LinkError = 0;
  std::string HostRequest;
  std::string HostReply;
  std::string AuthCode;
  std::string RefNo;  // the request's RefNo until an approval replaces it
  std::string LinkErrorText;
  // A failed exchange: the host message had left the server (it may have reached the processor).
  bool RequestSent = false;
  std::string TextResponse;
  std::string CVVResult;
  std::string AVSResult;
  BatchResultFields BatchResult;
};

// The terminal's totals of a BatchClose request; amounts are whole-cent digit texts.
struct BatchRequestFields {
  std::string BatchNo;
  std::string BatchItemCount;
  std::string CreditPurchaseCount;
  std::string CreditPurchaseAmount;
  std::string CreditReturnCount;
  std::string CreditReturnAmount;
  std::string DebitPurchaseCount;
  std::string DebitPurchaseAmount;
  std::string DebitReturnCount;
  std::string DebitReturnAmount;
};

class Transaction {
 public:
  Transaction();

  std::string GetRequester() const { return Requester; }
  std::string GetRequestText() const { return RequestText; }
  std::string GetResponse() const { return ResponseText; }

  // Request intake: stores the frame, decodes the envelope, decrypts and validates the request.
  // Afterwards Status, ResultCode and Type tell the outcome; never fails otherwise.
  void SetRequest(const std::string& frame);
  void DecodeEnvelope();
  // Validates RequestText (the plain request) when Status is kValid; Status becomes kError when
  // no type was recognised.
  void ProcessRequest();
  void ParseAndValidate();
  bool ValidateCredit(const RequestFields& fields);
  bool ValidateDebit(const RequestFields& fields);
  bool ValidateAdmin(const RequestFields& fields);
  // Cuts the DC1 ... DC2 span out of `text` into KeyBlob.
  bool ExtractKeyBlob(std::string& text);
  // Both use KeyBlob, the session key of the request.
  bool DecryptRequest(const std::string& cipher_hex, std::string& plain);
  bool EncryptResponse(const std::string& plain, std::string& cipher_hex);

  // Answers to the terminal. Each stores the frame in ResponseText and returns a copy of it.
  std::string BuildErrorResponse();
  std::string BuildResponse(const std::string& document);
  std::string BuildResponseDocument();
  std::string BuildTranResponse();
  std::string BuildBatchXml() const;

  // The processor's host message into HostResult.HostRequest (always true).
  bool BuildHostRequest();
  // The host message takes the trace counter's next number: every type but reversals and voids.
  bool TakesTraceNumber() const;
  bool BuildCreditRequest();
  bool BuildDebitRequest();
  bool BuildBatchRequest();
  bool BuildReversalRequest();

  // Reads HostResult.HostReply into the result fields and builds the framed answer.
  void ParseHostResponse();

  std::string KeyBlob;        // upper-case hexadecimal session key blob of the request
  int32_t ResultCode = 1000;  // a ReturnCode; 1000 has no row until intake sets one
  MessageKind Kind = MessageKind::kCredit;
  ProcessingState State = ProcessingState::kNew;
  RequestStatus Status = RequestStatus::kError;
  TransactionType Type = TransactionType::kNone;
  TransactionType OriginalType = TransactionType::kNone;  // of a reversal: the reversed type
  std::string TStream;
  std::string UserTraceData;
  std::string AuthCode;
  std::string RequestText;        // the frame; after decoding, the plain key=value text
  bool RequestDecrypted = false;  // RequestText holds the decrypted request, no longer the frame
  std::string ResponseText;
  std::string TranCode;
  std::string RefNo;
  std::string InvoiceNo;
  std::string Requester;

  CardFields CardData;
  AmountFields AmountData;
  MerchantFields MerchantData;
  OperatorFields OperatorData;
  HostResultFields HostResult;
  BatchRequestFields BatchRequest;

  std::time_t DispatchTime = 0;
  int32_t QueueId = 0;
  int32_t ReversalAttempts = 0;
  bool DialLineKept = false;
  std::string Stan;
  // Its entry in the reversal store (in flight, or a stored reversal); 0 for none.
  uint64_t StoreKey = 0;
  // When the transaction was recorded as in flight; a reversal keeps the time of the transaction
  // it reverses.
  std::time_t SentTime = 0;
};

// Snapshot and scratch list of records; every element is a full copy.
using TransactionList = std::vector<Transaction>;

}  // namespace qvx

// The shared text and integer constants: request keys and document element names, card types,
// host message codes, reversal reasons, transaction and command words, parameter type codes and
// the bounds of the merchant parameter numbers. Defined in this order; "13" is built from "1" and
// "3". Immutable once static initialisation is done: any thread reads them without a lock.
#pragma once

#include <string>

namespace qvx {

// Card types.
inline const std::string kCardAmex = "AMEX";
inline const std::string kCardVisa = "VISA";
inline const std::string kCardMasterCard = "M/C";
inline const std::string kCardDinersClub = "DCLB";
inline const std::string kCardDiscover = "DCVR";
inline const std::string kCardJcb = "JCB";
inline const std::string kCardOther = "OTHER";
inline const std::string kCardDebit = "Debit";

// Short codes of the processor host message: the fixed head, the first and second class codes,
// the card-data marker and the transaction codes.
inline const std::string kHostCodeZ01 = "Z01";
inline const std::string kHostCodeBlank = " ";
inline const std::string kHostCodeL = "L";
inline const std::string kHostCodeM = "M";
inline const std::string kHostClassN0 = "N0";
inline const std::string kHostClassN1 = "N1";
inline const std::string kHostClassN2 = "N2";
inline const std::string kHostClassF0 = "F0";
inline const std::string kHostSecondClassN0 = "N0";
inline const std::string kHostSecondClassN2 = "N2";
inline const std::string kHostSecondClassD3 = "D3";
inline const std::string kHostSecondClassN8 = "N8";
inline const std::string kHostSecondClassF2 = "F2";
inline const std::string kHostSecondClassNT = "NT";
inline const std::string kHostCodeC = "C";
inline const std::string kHostTranCode05 = "05";
inline const std::string kHostTranCode11 = "11";
inline const std::string kHostCode1 = "1";
inline const std::string kHostCode3 = "3";
inline const std::string kHostTranCode13 = kHostCode1 + kHostCode3;
inline const std::string kHostTranCode32 = "32";
inline const std::string kHostTranCode34 = "34";
inline const std::string kHostTranCode30 = "30";
inline const std::string kHostTranCode96 = "96";
inline const std::string kHostTranCode90 = "90";

// Reasons that travel with a queued reversal.
inline const std::string kReasonUndeliverableToClient = "UndeliverableToClient";
inline const std::string kReasonPreviousReversalFailed = "PreviousReversalFailed";
inline const std::string kReasonHostTimeoutOnResponse = "HostTimeoutOnResponse";
// The server found the transaction recorded as in flight when it started: it had stopped before
// the transaction's outcome was settled.
inline const std::string kReasonInFlightAtStartUp = "InFlightAtStartUp";

inline const std::string kFiveZeros = "00000";

// Element and key names of the client request and response documents.
inline const std::string kKeyTransaction = "Transaction";
inline const std::string kKeyAdmin = "Admin";
inline const std::string kKeyTStream = "TStream";
inline const std::string kKeyTranCode = "TranCode";
inline const std::string kKeyTranType = "TranType";
inline const std::string kKeyCardType = "CardType";
inline const std::string kKeyTrack2 = "Track2";
inline const std::string kKeyAcctNo = "AcctNo";
inline const std::string kKeyExpDate = "ExpDate";
inline const std::string kKeyDriversLicense = "DriversLicense";
inline const std::string kKeyStateCode = "StateCode";
inline const std::string kKeyDateOfBirth = "DateOfBirth";
inline const std::string kKeySequenceNo = "SequenceNo";
inline const std::string kKeyMicr = "MICR";
inline const std::string kKeyRoutingNo = "RoutingNo";
inline const std::string kKeyPurchase = "Purchase";
inline const std::string kKeyCashBack = "CashBack";
inline const std::string kKeyAuthorize = "Authorize";
inline const std::string kKeyGratuity = "Gratuity";
inline const std::string kKeyTax = "Tax";
inline const std::string kKeyRecordNo = "RecordNo";
inline const std::string kKeyCustomerCode = "CustomerCode";
inline const std::string kKeySelection = "Selection";
inline const std::string kKeyAccountSource = "AccountSource";
inline const std::string kKeyPinBlock = "PINBlock";
inline const std::string kKeyDervdKey = "DervdKey";
inline const std::string kKeyAuthCode = "AuthCode";
inline const std::string kKeyRefNo = "RefNo";
inline const std::string kKeyInvoiceNo = "InvoiceNo";
inline const std::string kKeyAddress = "Address";
inline const std::string kKeyZip = "Zip";
inline const std::string kKeyMerchantId = "MerchantID";
inline const std::string kKeyTerminalId = "TerminalID";
inline const std::string kKeyOperatorId = "OperatorID";
inline const std::string kKeyMemo = "Memo";
inline const std::string kKeyAcqRefData = "AcqRefData";
inline const std::string kKeyCvvData = "CVVData";
inline const std::string kKeyCvvResult = "CVVResult";
inline const std::string kKeyAvsResult = "AVSResult";
inline const std::string kKeyDuplicate = "Duplicate";
inline const std::string kKeyName = "Name";
inline const std::string kKeyBatchNo = "BatchNo";
inline const std::string kKeyBatchItemCount = "BatchItemCount";
inline const std::string kKeyCreditPurchaseCount = "CreditPurchaseCount";
inline const std::string kKeyCreditPurchaseAmount = "CreditPurchaseAmount";
inline const std::string kKeyCreditReturnCount = "CreditReturnCount";
inline const std::string kKeyCreditReturnAmount = "CreditReturnAmount";
inline const std::string kKeyDebitPurchaseCount = "DebitPurchaseCount";
inline const std::string kKeyDebitPurchaseAmount = "DebitPurchaseAmount";
inline const std::string kKeyDebitReturnCount = "DebitReturnCount";
inline const std::string kKeyDebitReturnAmount = "DebitReturnAmount";
inline const std::string kKeyQuery = "Query";
inline const std::string kKeyNumFields = "NumFields";

// Values of the request key "TranCode".
inline const std::string kTranCodeAdministrative = "Administrative";
inline const std::string kTranCodeCredit = "Credit";
inline const std::string kTranCodeDebit = "Debit";
inline const std::string kTranCodeCheckAuth = "CheckAuth";

// How the card was read.
inline const std::string kEntryMsr = "MSR";
inline const std::string kEntryCatMsr = "CATMSR";
inline const std::string kEntryContactless = "Contactless";
inline const std::string kEntryCatContactless = "CATContactless";

// Command words.
inline const std::string kCmdSale = "Sale";
inline const std::string kCmdReturn = "Return";
inline const std::string kCmdVoidSale = "VoidSale";
inline const std::string kCmdVoidReturn = "VoidReturn";
inline const std::string kCmdPreAuth = "PreAuth";
inline const std::string kCmdVoiceAuth = "VoiceAuth";
inline const std::string kCmdPreAuthCapture = "PreAuthCapture";
inline const std::string kCmdAuthOnly = "AuthOnly";
inline const std::string kCmdOverride = "Override";
inline const std::string kCmdAdjust = "Adjust";
inline const std::string kCmdNone = "None";
inline const std::string kCmdIllegible = "Illegible";
inline const std::string kCmdVoidSaleByRecordNo = "VoidSaleByRecordNo";
inline const std::string kCmdVoidReturnByRecordNo = "VoidReturnByRecordNo";
inline const std::string kCmdAdjustByRecordNo = "AdjustByRecordNo";
inline const std::string kCmdSavings = "Savings";
inline const std::string kCmdChecking = "Checking";
inline const std::string kCmdBatchSummary = "BatchSummary";
inline const std::string kCmdBatchClose = "BatchClose";
inline const std::string kCmdDeleteHolds = "DeleteHolds";
inline const std::string kCmdServerVersion = "ServerVersion";

// Bounds of the merchant parameter numbers. The parameter reply carries ExpectedLastParam + 1
// parameters; loops over the parameters run from FirstParamNumber to LastParamNumber.
inline constexpr int MaxParamNumber = 18;
inline constexpr int ExpectedLastParam = MaxParamNumber;
inline constexpr int FirstParamNumber = 0;
inline constexpr int LastParamNumber = ExpectedLastParam;

// Parameter type codes (ParamTypeCode).
inline const std::string kParamTypeNs1 = "NS1";
inline const std::string kParamTypeYn1 = "YN1";
inline const std::string kParamTypeAn1 = "AN1";
inline const std::string kParamTypeAn2 = "AN2";

}  // namespace qvx

/*
 * Carries one terminal's connection from the greeting to the disconnect. Login runs first as a
 * challenge exchange in both directions, and its outcome decides whether the request loop is
 * entered at all. The loop cuts the byte stream into frames, puts transactions in the shared queue
 * and remembers their ids in queue_ids_. When a read brings no data, it copies those queue entries
 * into scratch_, sends the answers that are ready, settles their reversal entries, and only then
 * marks them finished and removes them. An idle or lost connection gets a limited time to finish
 * what is still pending.
 */
#include "server/client_session.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "engine/log_text.h"
#include "engine/responses.h"
#include "engine/return_codes.h"
#include "engine/reversal_store.h"
#include "engine/reversal_worker.h"
#include "engine/transaction_queue.h"
#include "platform/mutex.h"
#include "platform/tick.h"
#include "server/ws_server.h"
#include "shared/constants.h"
#include "shared/control_chars.h"
#include "shared/crypto_service.h"
#include "shared/hex.h"
#include "shared/logger.h"
#include "shared/merchant_parameters.h"
#include "shared/settings_store.h"
#include "shared/text_helpers.h"
#include "shared/version.h"

namespace qvx {
namespace {

constexpr int32_t kCodeOk = 0;
constexpr int32_t kCodeLoginVerified = 2000;
constexpr int32_t kCodeLoginFailed = 2002;
constexpr int32_t kCodeGoingOffline = 2003;
constexpr int32_t kCodeDisconnecting = 2004;
constexpr int32_t kCodeRefused = 2006;
constexpr int32_t kCodeClientPasswordFailed = 2009;
constexpr int32_t kCodeChallengeFailed = 2010;
constexpr int32_t kCodeUpgradeRequired = 2020;
constexpr int32_t kCodeServerVersion = 500000;

constexpr const char* kGreetingText = "CONNECTED to QVX_IP! -- Password ?";
constexpr const char* kGoingOfflineText = "System going off line - please try again later...";
constexpr const char* kDisconnectingText = "****Disconnecting****";

constexpr size_t kChallengeSize = 16;
// Counted in decoded bytes, so an answer may have up to 256 hexadecimal characters.
constexpr size_t kMaxAnswerBytes = 128;
constexpr size_t kTerminalChallengeLimit = 512;  // hexadecimal characters
constexpr size_t kTerminalChallengeBuffer = 256;
constexpr int kReadChunk = 1024;  // each read takes one byte less
constexpr size_t kMaxFrame = 32767;
// A login message must end within this many bytes; a longer one counts as no login.
constexpr size_t kMaxLoginText = 32767;
constexpr int kReadWaitSeconds = 1;
constexpr uint32_t kFinishPollMs = 100;
constexpr int kQueuedPrefix = 45;

// Guards the limits that each new session copies when it is constructed.
platform::Mutex limits_mutex;
SessionLimits current_limits GUARDED_BY(limits_mutex);

SessionLimits CurrentLimits() {
  platform::MutexLock lock(limits_mutex);
  return current_limits;
}

}  // namespace

// Reaches only sessions constructed afterwards, because a session keeps the copy it took in its
// constructor.
void SetSessionLimitsForTesting(const SessionLimits& limits) {
  platform::MutexLock lock(limits_mutex);
  current_limits = limits;
}

// The event is shared because the queue is handed the same pointer with each transaction and can
// keep it alive on its own. Registering it with WakeAlsoOn ties the session's waits to answers as
// well as to the socket.
ClientSession::ClientSession()
    : answer_due_(std::make_shared<platform::Event>(platform::Event::Mode::kManualReset)),
      limits_(CurrentLimits()) {
  WakeAlsoOn(answer_due_.get());
}

ClientSession::~ClientSession() = default;

void ClientSession::Run() {
  std::string terminal_challenge;
  if (AnswerLogin(Login(terminal_challenge), terminal_challenge, false)) RequestLoop();
}

// Goes through the same login as Run, so a terminal with a wrong password is told that, and only
// one that would have been let in hears that the connections are used up. The result is ignored
// because no request is ever taken here.
void ClientSession::RunRefused() {
  std::string terminal_challenge;
  AnswerLogin(Login(terminal_challenge), terminal_challenge, true);
}

LoginOutcome ClientSession::Login(std::string& terminal_challenge) {
  if (!StartSession()) return LoginOutcome::kGoingOffline;
  const std::string expected_answer = SendGreeting();
  return ReceiveLogin(expected_answer, terminal_challenge);
}

// Returns false once the going-offline message has been sent, so the caller must not send it
// again. The label is built before that check because SendFrame logs it with each message; socket
// 7 gives an address followed by ":0007".
bool ClientSession::StartSession() {
  scratch_.clear();
  char label[64];
  std::snprintf(label, sizeof label, "%s:%04d", GetPeerAddressText().c_str(), socket());
  peer_label_ = label;
  if (server()->IsGoingOffline()) {
    SendGoingOffline();
    return false;
  }
  GetLogger().Log("Socket Connect from %s", peer_label_.c_str());
  return true;
}

// Sends the challenge in clear hexadecimal and returns the encrypted form, which is the answer
// expected from the terminal. The greeting has to be built first, since the encryption overwrites
// the challenge in place.
std::string ClientSession::SendGreeting() {
  CryptoService& crypto = GetCryptoService();
  std::string challenge(kChallengeSize, '\0');
  if (!crypto.GenRandom(kChallengeSize, challenge)) {
    GetLogger().Log("Random Buffer Generator Failed!!!");
  }
  const std::string greeting =
      kGreetingText + crypto.GetPublicKeyText() + kRs + HexEncode(challenge) + kUs;
  Send(ServerMessage(kCodeOk, "S", greeting));
  if (!crypto.EncryptWithLoginKey(challenge, kChallengeSize)) {
    GetLogger().Log("Encryption failed on Random Block!!!");
  }
  return challenge;
}

// Collects bytes until an ETX arrives, then has the whole message checked. The time limit covers
// the login as a whole: arriving bytes do not extend it, so a terminal that trickles data is still
// cut off.
LoginOutcome ClientSession::ReceiveLogin(const std::string& expected_answer,
                                         std::string& terminal_challenge) {
  std::string login;
  const uint32_t start = platform::TickCount();
  if (!IsConnected()) return LoginOutcome::kNoLogin;
  for (;;) {
    // The limit is tested only between reads, so a login can overrun it by about the length of one
    // read wait.
    if (platform::TicksSince(start) >= limits_.login_ms) return LoginOutcome::kNoLogin;
    char chunk[kReadChunk];
    int got = ReceiveTimed(chunk, kReadChunk - 1, kReadWaitSeconds);
    if (got > 0) {
      // The read takes one byte less than the chunk holds, which leaves room for this terminator.
      // The chunk is appended as a C string, so it contributes nothing beyond its first NUL.
      chunk[got] = '\0';
      login += chunk;
      if (login.find(kEtx) != std::string::npos) break;
      if (login.size() > kMaxLoginText) return LoginOutcome::kNoLogin;
    }
    if (server()->IsGoingOffline()) {
      SendGoingOffline();
      return LoginOutcome::kGoingOffline;
    }
    if (!IsConnected()) return LoginOutcome::kNoLogin;
  }
  return CheckLoginMessage(login, expected_answer, LiveParameters(), terminal_challenge);
}

// Expects the answer between RS and US, the terminal's own challenge between DC1 and DC2, and the
// password directly before the first ETX. The order of the checks decides which failure is
// reported: a wrong answer hides a wrong password, and a wrong password hides a missing terminal
// challenge.
LoginOutcome ClientSession::CheckLoginMessage(const std::string& login,
                                              const std::string& expected_answer,
                                              const ParamMap& params,
                                              std::string& terminal_challenge) {
  const size_t etx = login.find(kEtx);
  if (etx == std::string::npos) return LoginOutcome::kNoLogin;
  size_t answer_start = login.find(kRs);
  size_t answer_end =
      answer_start == std::string::npos ? std::string::npos : login.find(kUs, answer_start + 1);
  // The missing-delimiter test must come first, because the substr arguments mean something only
  // when both positions were found. With RS at 10 and US at 43, the answer is the 32 characters
  // from 11 to 42.
  if (answer_end == std::string::npos ||
      !CheckChallengeAnswer(login.substr(answer_start + 1, answer_end - answer_start - 1),
                            expected_answer)) {
    return LoginOutcome::kChallengeFailed;
  }

  size_t challenge_start = login.find(kDc1);
  size_t challenge_end = challenge_start == std::string::npos
                             ? std::string::npos
                             : login.find(kDc2, challenge_start + 1);
  bool has_challenge = challenge_end != std::string::npos;
  if (has_challenge) {
    terminal_challenge = login.substr(challenge_start + 1, challenge_end - challenge_start - 1);
  }

  if (params.GetValue(kParamUsePassword) == "Y") {
    const std::string password = params.GetValue(kParamPassword);
    // At least one character must stand before the password, and the test also keeps the
    // subtraction below from wrapping. With a six-character password the ETX must be at 7 or
    // later; at 40, the characters 34 to 39 are compared.
    if (etx < password.size() + 1 ||
        login.compare(etx - password.size(), password.size(), password) != 0) {
      return LoginOutcome::kPasswordFailed;
    }
  }
  return has_challenge ? LoginOutcome::kVerified : LoginOutcome::kNoTerminalChallenge;
}

// Odd lengths are refused before decoding, since two characters make one byte.
bool ClientSession::CheckChallengeAnswer(const std::string& answer, const std::string& expected) {
  if (answer.size() / 2 > kMaxAnswerBytes || answer.size() % 2 != 0) return false;
  return HexDecode(answer) == expected;
}

// True only for a verified login that is not refused, which is the one case where Run goes on to
// the request loop.
bool ClientSession::AnswerLogin(LoginOutcome outcome, const std::string& terminal_challenge,
                                bool refused) {
  switch (outcome) {
    case LoginOutcome::kVerified:
      if (refused) {
        Send(ServerMessage(kCodeRefused, "E", "REFUSED - Max Connections (Failed)"));
        return false;
      }
      Send(ServerMessage(kCodeLoginVerified, "S",
                         "Login Verified." + std::string(1, kRs) +
                             AnswerTerminalChallenge(terminal_challenge) + kUs));
      return true;
    case LoginOutcome::kNoLogin:
      SendWarning(ServerMessage(kCodeLoginFailed, "E", "Login Failed! -- Disconnecting."));
      return false;
    case LoginOutcome::kPasswordFailed:
      Send(ServerMessage(kCodeClientPasswordFailed, "E",
                         "Password Failed!(Client/Server) -- Disconnecting."));
      return false;
    case LoginOutcome::kChallengeFailed:
      Send(ServerMessage(kCodeChallengeFailed, "E",
                         "Password Failed!(Challenge/Response) -- Disconnecting."));
      return false;
    case LoginOutcome::kNoTerminalChallenge:
      Send(ServerMessage(
          kCodeUpgradeRequired, "E",
          "Requires QVXClientX Upgrade to 3.xx or Above. - Failed! -- Disconnecting."));
      return false;
    // Nothing is sent here: StartSession or ReceiveLogin has already told the terminal.
    case LoginOutcome::kGoingOffline:
      return false;
  }
  return false;
}

// Encrypts the terminal's challenge so that the terminal can check the server in turn. The limit
// itself is excluded, so the longest one accepted has 510 characters, or 255 bytes, which fits the
// 256 given to the encryption. A refused challenge gives an empty answer, and the login still
// counts as verified.
std::string ClientSession::AnswerTerminalChallenge(const std::string& terminal_challenge) {
  if (terminal_challenge.size() >= kTerminalChallengeLimit || terminal_challenge.size() % 2 != 0) {
    return "";
  }
  std::string bytes = HexDecode(terminal_challenge);
  if (!GetCryptoService().EncryptWithLoginKey(bytes, kTerminalChallengeBuffer)) {
    GetLogger().Log("Encryption failed on Random Block!!!");
  }
  return HexEncode(bytes);
}

// Answers are delivered only in rounds where the read brought no data, so incoming requests are
// taken first. The idle deadline moves only when a frame is complete, not with each byte, and it
// too is tested only in rounds without data.
void ClientSession::RequestLoop() {
  idle_deadline_ = platform::Now() + limits_.idle;
  std::string frame;
  for (;;) {
    bool idle = false;
    char chunk[kReadChunk];
    int got = ReceiveTimed(chunk, kReadChunk - 1, kReadWaitSeconds);
    if (got > 0) {
      for (int i = 0; i < got; ++i) {
        // The ETX is not part of the frame. A frame that has reached kMaxFrame is handed over
        // without waiting for one, which bounds the memory a terminal can use.
        if (chunk[i] == kEtx || frame.size() >= kMaxFrame) {
          // The frame goes on as text: a NUL byte ends it.
          TakeRequest(frame.c_str());
          frame.clear();
          idle_deadline_ = platform::Now() + limits_.idle;
        } else {
          frame += chunk[i];
        }
      }
    } else {
      // A failed read may return at once; the pause keeps repeated failures from spinning the
      // loop.
      if (got < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      DeliverResponses();
      PurgeDelivered();
      idle = idle_deadline_ < platform::Now();
    }
    // Pending transactions are finished even when the peer has gone, because an approval that can
    // no longer be delivered still has to be turned into a reversal.
    if (idle || !IsConnected()) {
      FinishPending();
      break;
    }
    if (server()->IsGoingOffline()) {
      SendGoingOffline();
      break;
    }
  }
  if (IsConnected()) SendDisconnect();
}

// A frame in error is answered at once and never queued. An abort is queued without an
// acknowledgement, a version request is answered directly, and any other valid request is
// acknowledged and then queued.
void ClientSession::TakeRequest(const std::string& frame) {
  Transaction transaction;
  transaction.SetRequest(frame);
  transaction.Requester = peer_label_;
  GetLogger().Log("Request ->[%s] from %s", RequestLogText(transaction).c_str(),
                  transaction.GetRequester().c_str());

  TransactionQueue& queue = GetTransactionQueue();
  switch (transaction.Status) {
    case RequestStatus::kError:
      Send(transaction.BuildErrorResponse());
      return;
    case RequestStatus::kAbort:
      transaction.State = ProcessingState::kQueued;
      queue.Add(transaction, answer_due_);
      queue_ids_.push_back(transaction.QueueId);
      return;
    case RequestStatus::kValid:
      break;
  }
  if (transaction.Type == TransactionType::kServerVersion) {
    SendServerVersion(transaction);
    return;
  }
  char queued[32];
  // The count is taken before this transaction is added, so with three entries already queued the
  // text is "Queued:045:003".
  std::snprintf(queued, sizeof queued, "Queued:%03d:%03d", kQueuedPrefix,
                static_cast<int>(queue.Count()));
  CmdResponse acknowledgement;
  Send(FrameClientMessage(
      acknowledgement.BuildDocument(kCodeOk, "S", queued, transaction.UserTraceData), false));
  transaction.State = ProcessingState::kQueued;
  queue.Add(transaction, answer_due_);
  queue_ids_.push_back(transaction.QueueId);
}

// The reply goes out encrypted; when encryption fails, an error document is sent in plain form
// instead.
void ClientSession::SendServerVersion(Transaction& transaction) {
  const std::string version = kVersionText;
  CmdResponse response;
  const std::string document =
      "<?xml version=\"1.0\"?>\r\n<RStream>\r\n" +
      response.BuildElement(kCodeServerVersion, "S", version, transaction.UserTraceData) +
      "\t<ServerVersion>\r\n"
      "\t\t<ProductName>Zentrix</ProductName>\r\n"
      "\t\t<ProductClass>Host Based</ProductClass>\r\n"
      "\t\t<Provider>VELLMARK DATA SYSTEMS</Provider>\r\n"
      "\t\t<ProductVersion>" +
      SafeMidFrom(version, static_cast<int>(version.size()) - 7) +
      "</ProductVersion>\r\n"
      "\t</ServerVersion>\r\n"
      "</RStream>\r\n";
  std::string cipher;
  if (transaction.EncryptResponse(document, cipher)) {
    Send(FrameClientMessage(cipher, true));
    return;
  }
  transaction.Status = RequestStatus::kError;
  std::string text;
  ReturnCode::FindText(ReturnCode::kEncryptFailed, text);
  CmdResponse failure;
  Send(FrameClientMessage(
      failure.BuildDocument(ReturnCode::kEncryptFailed, "E", text, transaction.UserTraceData),
      false));
}

// Works on copies of the queue entries and writes the new state back with Update. Transactions in
// other states are skipped, and their ids stay in queue_ids_ for a later round.
void ClientSession::DeliverResponses() {
  // Cleared before the copies are taken: an answer that comes due after them sets it again.
  answer_due_->Reset();
  if (queue_ids_.empty()) return;
  TransactionQueue& queue = GetTransactionQueue();
  queue.CopyForIds(scratch_, queue_ids_);
  std::vector<uint64_t> settled;
  std::vector<Transaction*> delivered;
  for (Transaction& transaction : scratch_) {
    switch (transaction.State) {
      case ProcessingState::kCancelled:
        transaction.ResultCode = ReturnCode::kUserAbort;
        Send(transaction.BuildErrorResponse());
        break;
      case ProcessingState::kLinkFailed:
        transaction.ResultCode = ReturnCode::kLinkError;
        Send(transaction.BuildErrorResponse());
        break;
      case ProcessingState::kNotStarted:
        Send(transaction.BuildErrorResponse());
        break;
      case ProcessingState::kResponseReady:
        // An approved transaction whose answer could not be sent would leave the host with a sale
        // the terminal never heard of, so a reversal is stored for it.
        if (Send(transaction.GetResponse()) == -1 && transaction.HostResult.Approved &&
            IsReversibleType(transaction.Type)) {
          AddReversal(transaction, kReasonUndeliverableToClient);
        }
        break;
      default:
        continue;
    }
    // Its outcome is with the terminal, or its reversal is stored in place of its entry.
    settled.push_back(transaction.StoreKey);
    // These pointers lead into scratch_, so it must not be refilled until the loop that updates
    // the queue is done.
    delivered.push_back(&transaction);
  }
  // The settles are on the disk before the transactions count as finished: a power loss from
  // then on cannot bring back an entry that would reverse an approval the terminal has.
  GetReversalStore().Settle(settled);
  for (Transaction* transaction : delivered) {
    transaction->State = ProcessingState::kFinished;
    queue.Update(transaction->QueueId, *transaction);
  }
}

// Takes fresh copies, so it sees the finished state that DeliverResponses has just written. The
// loop runs over scratch_, which leaves it free to erase from queue_ids_.
void ClientSession::PurgeDelivered() {
  if (queue_ids_.empty()) return;
  TransactionQueue& queue = GetTransactionQueue();
  queue.CopyForIds(scratch_, queue_ids_);
  for (const Transaction& transaction : scratch_) {
    if (transaction.State != ProcessingState::kFinished) continue;
    queue.Remove(transaction.QueueId);
    auto id = std::find(queue_ids_.begin(), queue_ids_.end(), transaction.QueueId);
    if (id != queue_ids_.end()) queue_ids_.erase(id);
  }
}

// Keeps delivering until no ids are left, the server goes off line or the finish limit passes. In
// the last case the remaining entries are taken out of the queue unanswered.
bool ClientSession::FinishPending() {
  if (queue_ids_.empty()) return true;
  const platform::WallTime end = platform::Now() + limits_.finish;
  while (platform::Now() < end) {
    WaitForWake(kFinishPollMs);
    DeliverResponses();
    PurgeDelivered();
    if (queue_ids_.empty() || server()->IsGoingOffline()) return true;
  }
  TransactionQueue& queue = GetTransactionQueue();
  for (int32_t id : queue_ids_) queue.Remove(id);
  queue_ids_.clear();
  return true;
}

void ClientSession::SendDisconnect() {
  Send(ServerMessage(kCodeDisconnecting, "E", kDisconnectingText));
}

void ClientSession::SendGoingOffline() {
  Send(ServerMessage(kCodeGoingOffline, "E", kGoingOfflineText));
}

int ClientSession::Send(const std::string& frame) { return SendFrame(frame, frame); }

// The terminal receives the frame unchanged; only the logged copy says "Warning" in place of
// "Error".
int ClientSession::SendWarning(const std::string& frame) {
  std::string logged = frame;
  // The search resumes behind the replacement, which is seven characters long: an "Error" found at
  // 10 becomes "Warning" at 10 to 16, and the next search starts at 17.
  for (size_t at = logged.find("Error"); at != std::string::npos;
       at = logged.find("Error", at + 7)) {
    logged.replace(at, 5, "Warning");
  }
  return SendFrame(frame, logged);
}

int ClientSession::SendFrame(const std::string& frame, const std::string& logged) {
  // A peer that has closed its end cannot read the frame, though the send would succeed.
  int sent = IsConnected() ? SendText(frame) : -1;
  GetLogger().Log(sent == -1 ? "[%s] sent to %s ** FAILED ** " : "[%s] sent to %s",
                  AnswerLogText(logged).c_str(), peer_label_.c_str());
  return sent;
}

// Builds messages that belong to no request, hence the empty trace data. They are framed as plain
// text.
std::string ClientSession::ServerMessage(int32_t code, const std::string& status,
                                         const std::string& text) {
  CmdResponse response;
  return FrameClientMessage(response.BuildDocument(code, status, text, ""), false);
}

}  // namespace qvx

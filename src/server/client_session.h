// ClientSession: the conversation with one terminal. It greets the terminal with the server's
// public key and a challenge, checks the login (challenge answer, optional client/server password,
// the terminal's own challenge) and answers that challenge; then it takes request frames,
// answers bad ones and the version query at once, acknowledges and queues good ones in the table
// of transactions in flight, and delivers the answers that the host link writes back there as
// soon as they are due, also while the terminal keeps sending.
// A session runs on its own connection thread and is not thread-safe; it shares records only
// through the TransactionQueue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/transaction.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "server/ws_session.h"
#include "shared/merchant_parameters.h"

namespace qvx {

enum class LoginOutcome : int {
  kVerified = 0,             // answer right, password matched when required, own challenge sent
  kNoLogin = 1,              // no complete login message in time, or the terminal left
  kPasswordFailed = 2,       // the required client/server password does not match
  kChallengeFailed = 3,      // the challenge answer is missing or wrong
  kNoTerminalChallenge = 4,  // the terminal sent no challenge of its own
  kGoingOffline = 5,         // the server went off line; 2003 has been sent
};

// The time limits of a session.
struct SessionLimits {
  static constexpr uint32_t kLoginMs = 30000;
  static constexpr std::chrono::milliseconds kIdle = std::chrono::seconds(3600);
  static constexpr std::chrono::milliseconds kFinish = std::chrono::seconds(300);

  uint32_t login_ms = kLoginMs;                // for the complete login message
  std::chrono::milliseconds idle = kIdle;      // without a complete frame
  std::chrono::milliseconds finish = kFinish;  // delivering after the terminal has left
};

// Sessions that start afterwards use `limits`.
void SetSessionLimitsForTesting(const SessionLimits& limits);

class ClientSession : public WSSession {
 public:
  ClientSession();
  ~ClientSession() override;

  // A normal connection: greeting, login and, once verified, the request loop.
  void Run() override;
  // A connection over the limit: greeting and login as in Run, then the refusal.
  void RunRefused() override;

  // The outcome of a login message (what was read up to its first ETX, and whatever came after
  // it in the same read; kNoLogin without an ETX) against the answer the terminal must give and
  // the client/server password of `params`. `terminal_challenge` receives the terminal's own
  // challenge when the message holds one.
  static LoginOutcome CheckLoginMessage(const std::string& login,
                                        const std::string& expected_answer, const ParamMap& params,
                                        std::string& terminal_challenge);
  // The answer to the terminal's challenge: its bytes encrypted with the client-login key, in
  // hexadecimal; empty for a challenge of 512 characters or more, or of odd length.
  static std::string AnswerTerminalChallenge(const std::string& terminal_challenge);

 private:
  // Start, greeting and login; kGoingOffline also when the server was going off line at the
  // start.
  LoginOutcome Login(std::string& terminal_challenge);
  // Labels the session and logs the connection; false (after 2003) while going off line.
  bool StartSession();
  // Sends the greeting and returns the answer that the terminal must give.
  std::string SendGreeting();
  LoginOutcome ReceiveLogin(const std::string& expected_answer, std::string& terminal_challenge);
  static bool CheckChallengeAnswer(const std::string& answer, const std::string& expected);
  // The login's answer. Returns true when the request loop is to follow.
  bool AnswerLogin(LoginOutcome outcome, const std::string& terminal_challenge, bool refused);

  void RequestLoop();
  void TakeRequest(const std::string& frame);
  void SendServerVersion(Transaction& transaction);
  void DeliverResponses();
  void PurgeDelivered();
  bool FinishPending();
  void SendDisconnect();
  void SendGoingOffline();

  // Each sends one frame and logs it; the result is the send's (-1 failed). A frame for a peer
  // that has already closed its end is not sent and counts as failed.
  int Send(const std::string& frame);
  // Logs the frame with every "Error" read as "Warning".
  int SendWarning(const std::string& frame);
  int SendFrame(const std::string& frame, const std::string& logged);
  // A clear RStream document with one CmdResponse from the server and no trace data.
  static std::string ServerMessage(int32_t code, const std::string& status,
                                   const std::string& text);

  std::string peer_label_;
  platform::WallTime idle_deadline_;
  TransactionList scratch_;
  std::vector<int32_t> queue_ids_;  // this client's records in the queue, not yet purged
  // Set by the queue when the answer of one of this client's records is due; wakes the reads.
  std::shared_ptr<platform::Event> answer_due_;
  SessionLimits limits_;
};

}  // namespace qvx

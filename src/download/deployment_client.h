// DeploymentClient: the client of the deployment service, from which the merchant parameter set
// is downloaded. One download is one TLS connection to the primary endpoint (else the secondary)
// over which four framed messages travel: the service's challenge, the parameter request with
// this side's answer and its own challenge, the parameter reply with the service's answer, and
// the closing status message ("OK" or the error text). A reply that passes every check is stored
// as the new live set through the settings store; on every failure the live set and the file stay
// as they were and the error text says why. Challenges, answers and keys never reach a log or an
// error text. Used by one thread (the download worker); destroyed after the download.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "download/tls_stream_client.h"

namespace qvx {

class DeploymentClient : public TlsStreamClient {
 public:
  // Connect time-out of each endpoint and the time budget of each awaited message.
  static constexpr uint32_t kConnectTimeoutMs = 10000;
  static constexpr uint32_t kWaitBudgetMs = 10000;
  // Length of the client challenge in bytes.
  static constexpr size_t kClientChallengeSize = 16;
  // The machine identifier sent when Deployment.MachineId is empty.
  static constexpr const char* kMachineIdFile = "/etc/machine-id";

  // Takes the endpoints and identifiers from the installation settings.
  explicit DeploymentClient(SecurityCredentials& credentials);

  // The whole download: connect, exchange, status message, disconnect. On false the reason is
  // in GetErrorText. Refused before connecting when Deployment.DeviceId is empty or the parameter
  // storage cannot be read.
  bool RetrieveParameters();

  // Cleared and set by the download worker around RetrieveParameters.
  bool LastOperationSucceeded() const { return last_operation_succeeded_; }
  void SetLastOperationSucceeded(bool succeeded) { last_operation_succeeded_ = succeeded; }

  // Replaces kWaitBudgetMs (0 restores it).
  static void SetWaitBudgetForTesting(uint32_t ms);

 private:
  // The four-message exchange on an established connection.
  bool ExchangeParameters();
  // Receives one whole message into the reply buffer: its length, 0 on time-out or when the
  // service ended the session without sending anything, -1 on any other receive failure.
  int WaitReply();
  // Frames `body` into the request buffer; a body under two characters is refused and the
  // buffer left as it was.
  bool FrameMessage(const std::string& body);
  bool SendMessage(const std::string& body);
  // Sends the request buffer as it is.
  bool SendRequest();
  bool BuildParametersRequest(const std::string& client_challenge,
                              const std::string& challenge_response);
  // The challenge of the service encrypted with the deployment key, as hexadecimal; empty for a
  // challenge of odd length. False when the key cannot be used.
  bool AnswerChallenge(const std::string& challenge, std::string& response);
  // A new client challenge and the answer the service must give to it.
  bool MakeClientChallenge(std::string& challenge, std::string& expected_answer);
  // Replaces the error text, keeping the code.
  void SetErrorText(const std::string& text);
  // `prefix`, the error text and the error code, as the waiting and sending failures read.
  void SetStepFailure(const char* prefix);

  std::string primary_host_;
  std::string secondary_host_;
  int port_;
  std::string device_id_;
  std::string machine_id_;
  std::string request_;  // the framed message built last
  std::string reply_;    // the plaintext received for the message awaited
  bool last_operation_succeeded_ = false;
};

}  // namespace qvx

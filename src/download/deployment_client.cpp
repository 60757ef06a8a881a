/*
 * Runs one parameter download as a fixed sequence over the TLS stream inherited from
 * TlsStreamClient. RetrieveParameters first refuses what can be refused locally, then connects,
 * lets ExchangeParameters do its two rounds of receive and send, and closes with a status message.
 * The methods share two buffers: framing a body replaces request_, and each wait clears reply_, so
 * a reply has to be parsed before the next wait. The inherited error text carries the reason of a
 * failure both to the caller and, as the status, to the service.
 */
#include "download/deployment_client.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include "download/param_response_parser.h"
#include "download/service_reply.h"
#include "platform/tick.h"
#include "platform/whole_file.h"
#include "shared/control_chars.h"
#include "shared/crypto_service.h"
#include "shared/date_time.h"
#include "shared/hex.h"
#include "shared/merchant_parameters.h"
#include "shared/settings.h"
#include "shared/settings_store.h"
#include "shared/version.h"

namespace qvx {
namespace {

// Zero means that no replacement is set, so a test cannot ask for a budget of zero and the loop in
// WaitReply is entered at least once.
std::atomic<uint32_t> wait_budget_for_testing{0};

uint32_t WaitBudgetMs() {
  const uint32_t budget = wait_budget_for_testing.load();
  return budget != 0 ? budget : DeploymentClient::kWaitBudgetMs;
}

// The first line of the system's machine identifier file, or an empty text.
std::string SystemMachineId() {
  std::string content;
  platform::ReadWholeFile(DeploymentClient::kMachineIdFile, content);
  return content.substr(0, content.find('\n'));
}

// One field of the request: the key with its '=', the value and FS.
std::string Field(const char* key, const std::string& value) { return key + value + kFs; }

}  // namespace

DeploymentClient::DeploymentClient(SecurityCredentials& credentials)
    : TlsStreamClient(credentials) {
  // The settings are copied here once, so a later change of them does not reach an object that
  // already exists.
  const Settings settings = CurrentSettings();
  primary_host_ = settings.deployment_primary_host;
  secondary_host_ = settings.deployment_secondary_host;
  port_ = settings.deployment_port;
  device_id_ = settings.deployment_device_id;
  machine_id_ =
      settings.deployment_machine_id.empty() ? SystemMachineId() : settings.deployment_machine_id;
}

void DeploymentClient::SetWaitBudgetForTesting(uint32_t ms) { wait_budget_for_testing = ms; }

bool DeploymentClient::RetrieveParameters() {
  if (device_id_.empty()) {
    SetErrorText(
        "Deployment.DeviceId is not set - the settings file must give this installation's "
        "device identifier.");
    return false;
  }
  // A set that could not be saved is not asked for.
  if (const std::string problem = GetSettingsStore().ReadProblem(); !problem.empty()) {
    SetErrorText(problem);
    return false;
  }
  // The secondary endpoint is tried only after the primary has failed, so with both time-outs used
  // in full this step takes about 20 seconds.
  if (!Connect(primary_host_, port_, kConnectTimeoutMs) &&
      !Connect(secondary_host_, port_, kConnectTimeoutMs)) {
    return false;
  }
  const bool exchanged = ExchangeParameters();
  // The result of this send is ignored: once the set is stored, a lost "OK" does not turn the
  // download into a failure.
  SendMessage(exchanged ? "OK" : GetErrorText());
  Disconnect();
  return exchanged;
}

bool DeploymentClient::ExchangeParameters() {
  if (WaitReply() <= 0) {
    SetStepFailure("Wait Message 1 Failed - ");
    SendMessage(GetErrorText());
    return false;
  }
  ServiceReply challenge_message;
  if (!challenge_message.Parse(reply_)) {
    SetErrorText("Unable to Parse 1 - " + FormEscape(reply_));
    return false;
  }
  std::string challenge_response;
  std::string client_challenge;
  std::string expected_answer;
  if (!AnswerChallenge(challenge_message.GetPayload(), challenge_response) ||
      !MakeClientChallenge(client_challenge, expected_answer)) {
    SetErrorText("Unable to use the Deployment Key!");
    return false;
  }
  // The result needs no check, because the fixed start of the body is already longer than the two
  // characters FrameMessage asks for.
  BuildParametersRequest(client_challenge, challenge_response);
  if (!SendRequest()) {
    SetStepFailure("Send Message 1 Failed - ");
    return false;
  }
  if (WaitReply() < 1) {
    SetStepFailure("Wait Message 2 Failed - ");
    return false;
  }
  ServiceReply parameter_message;
  if (!parameter_message.Parse(reply_)) {
    SetErrorText("Unable to Parse 2 - " + FormEscape(reply_));
    return false;
  }
  ParamResponseParser parser;
  ParamMap params;
  const bool parsed = parser.ParseAndValidate(parameter_message.GetPayload(), params);
  // This comparison comes before the other two results are looked at. The parser picks out the
  // answer before it can refuse anything, so a reply with a wrong answer is reported as such even
  // when it also carries a service error or a bad parameter.
  if (parser.GetChallengeAnswer() != expected_answer) {
    SetErrorText("Parms: Challenge Verification Failed!");
    return false;
  }
  if (!parser.GetServerError().empty()) {
    SetErrorText("Error(KOLV): " + parser.GetServerError());
    return false;
  }
  if (!parsed) {
    SetErrorText("Parameter Parsing Error: " + parser.GetParseError());
    return false;
  }
  // The parser fills params only when it returns true, so storing has to stay behind the check of
  // parsed.
  MerchantParameters downloaded;
  downloaded.SetParams(params);
  if (!GetSettingsStore().StoreParameters(downloaded)) {
    SetErrorText("Unable to Store Param Settings!");
    return false;
  }
  return true;
}

bool DeploymentClient::AnswerChallenge(const std::string& challenge, std::string& response) {
  response.clear();
  // The challenge counts up to its first NUL.
  const size_t length = std::strlen(challenge.c_str());
  // An odd number of digits cannot be whole bytes. The exchange still goes on, and the request
  // then carries an empty CR= field.
  if (length % 2 != 0) return true;
  std::string bytes = HexDecode(std::string_view(challenge).substr(0, length));
  if (!GetCryptoService().EncryptWithDeploymentKey(bytes, challenge.size() / 2 + 1)) return false;
  response = HexEncode(bytes);
  return true;
}

bool DeploymentClient::MakeClientChallenge(std::string& challenge, std::string& expected_answer) {
  std::string bytes;
  if (!GetCryptoService().GenRandom(kClientChallengeSize, bytes)) return false;
  // The encryption below overwrites bytes in place, so the plain challenge must be turned into
  // text first. The 16 random bytes become 32 hexadecimal digits.
  challenge = HexEncode(bytes);
  if (!GetCryptoService().EncryptWithDeploymentKey(bytes, bytes.size())) return false;
  expected_answer = HexEncode(bytes);
  return true;
}

// Loops because one receive may bring only part of a message. The budget covers the whole message,
// not each receive: of 10000 ms, a first piece after 3000 ms leaves 7000 ms for the rest.
int DeploymentClient::WaitReply() {
  reply_.clear();
  uint32_t remaining = WaitBudgetMs();
  uint32_t mark = platform::TickCount();
  while (remaining > 0) {
    size_t appended = 0;
    switch (ReceiveAndDecrypt(appended, reply_, remaining)) {
      case TlsReceiveResult::kData: {
        if (qvx::IsReplyComplete(reply_)) return static_cast<int>(reply_.size());
        const uint32_t elapsed = platform::TicksSince(mark);
        // The comparison keeps the unsigned subtraction from wrapping round to a huge budget. The
        // mark is then set anew, since the time up to here has already been deducted.
        remaining = elapsed >= remaining ? 0 : remaining - elapsed;
        mark = platform::TickCount();
        break;
      }
      case TlsReceiveResult::kTimeout:
        return 0;
      case TlsReceiveResult::kEndOfSession:
        // Only bytes that came with this last receive count. They are accepted without the
        // completeness check, which leaves the verdict to the caller's Parse.
        return appended > 0 ? static_cast<int>(reply_.size()) : 0;
      default:
        return -1;
    }
  }
  return static_cast<int>(reply_.size());
}

bool DeploymentClient::FrameMessage(const std::string& body) {
  if (body.size() < 2) return false;
  // The announced length counts the body alone, without the header and the line break.
  request_ = ContentLengthHeader(body.size()) + "\r\n" + body;
  return true;
}

bool DeploymentClient::SendMessage(const std::string& body) {
  return FrameMessage(body) && SendRequest();
}

bool DeploymentClient::SendRequest() { return EncryptSend(request_.data(), request_.size()); }

bool DeploymentClient::BuildParametersRequest(const std::string& client_challenge,
                                              const std::string& challenge_response) {
  const std::string version = kVersionText;
  // Takes the last four characters of the version text, which must have at least four: with fewer
  // the subtraction wraps and substr throws.
  const std::string body = "REQ=ORVA_PARAMETERS" + version.substr(version.size() - 4) + kFs +
                           Field("CC=", client_challenge) + Field("CR=", challenge_response) +
                           Field("DEVID=", device_id_) + Field("MACHINE_ID=", machine_id_) +
                           Field("PVER=", kParamSetVersion) + Field("PHVER=", "1") +
                           Field("SDT=", DateTime().ToCompactString());
  return FrameMessage(body);
}

void DeploymentClient::SetErrorText(const std::string& text) {
  // The text goes through "%s" because it can quote the service, and a percent sign in it must not
  // be read as a format.
  SetError(GetErrorCode(), "%s", text.c_str());
}

void DeploymentClient::SetStepFailure(const char* prefix) {
  // Nothing separates text and code: "closed" with code 5 ends in "closed5".
  SetErrorText(prefix + GetErrorText() + std::to_string(GetErrorCode()));
}

}  // namespace qvx

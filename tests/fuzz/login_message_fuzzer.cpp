// A terminal's login message: any message gives one of the login outcomes, and a verified one
// gets the answer to its own challenge. The first byte picks whether the client/server password
// "PW" is required; the rest is the message, whose right challenge answer is the hexadecimal of
// "0123456789ABCDEF".
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "server/client_session.h"
#include "shared/merchant_parameters.h"

namespace {

qvx::ParamMap PasswordParameters(bool required) {
  qvx::MerchantParameters parameters;
  parameters.DefineDefaults();
  qvx::ParamMap params = parameters.GetParams();
  params.Find(qvx::kParamUsePassword)->SetValue(required ? "Y" : "N");
  params.Find(qvx::kParamPassword)->SetValue("PW");
  return params;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvx::fuzz::StartCryptoService();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvx;
  if (size == 0) return 0;
  static const ParamMap kWithPassword = PasswordParameters(true);
  static const ParamMap kWithoutPassword = PasswordParameters(false);
  // The session reads the message as text: a zero byte ends what is taken from a read.
  const std::string login = fuzz::Text(data + 1, size - 1).c_str();
  std::string challenge;
  const LoginOutcome outcome = ClientSession::CheckLoginMessage(
      login, "0123456789ABCDEF", (data[0] & 1) != 0 ? kWithPassword : kWithoutPassword, challenge);
  if (outcome == LoginOutcome::kVerified) {
    const bool answerable = challenge.size() < 512 && challenge.size() % 2 == 0;
    fuzz::Check(ClientSession::AnswerTerminalChallenge(challenge).size() ==
                    (answerable ? challenge.size() : 0),
                "the answer to the terminal's challenge is as long as the challenge");
  }
  fuzz::SettleLog();
  return 0;
}

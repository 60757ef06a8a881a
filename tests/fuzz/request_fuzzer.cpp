// A terminal's request through the intake (`SetRequest`) and into the log, as the client session
// takes it: the request line, then the answer of a refused request or the answer built for a
// valid one. Input 'P' + text: the text is the plain request, sent in a frame that decrypts (a
// session key from the terminal peer). Any other input is the frame itself.
//
// What must hold, read from the log file itself:
// - no account number, track, PIN block, derived key, expiry or CVV of a plain request reaches
//   the log beyond the four characters in a row that a masked track or account number keeps.
//   Each value of those keys is rewritten with a byte that stands nowhere else in the input (one
//   for tracks and account numbers, another for the values that show nothing), so every such
//   byte in the log came from a card value.
// - of a frame that was not decrypted, the cipher text and key blob after its first FS never
//   reach the log. Only a tail that the server's own texts do not hold is looked for: the log of
//   the same frame with that tail rewritten must not hold it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "engine/log_text.h"
#include "engine/transaction.h"
#include "fuzz/fuzz_support.h"
#include "shared/constants.h"
#include "shared/control_chars.h"
#include "shared/crypto_service.h"
#include "shared/logger.h"
#include "support/hex.h"
#include "support/run_command.h"

namespace {

using namespace qvx;

// What a masked track or account number may still show.
constexpr size_t kKeptCharacters = 4;
// A frame tail that long does not stand in the log by chance, as a time of day might.
constexpr size_t kTracedTail = 16;

struct Session {
  std::string key;   // the RC4 session key
  std::string blob;  // its SIMPLEBLOB under the server's key, hexadecimal
};

// A session key and its blob, made by the terminal peer for the running crypto service.
Session MakeSession() {
  const std::string key_text = GetCryptoService().GetPublicKeyText();
  const std::string command = testing::PythonPath() + " " +
                              testing::SourcePath("tests/peers/posterm/frames.py") + " request " +
                              key_text.substr(1, key_text.size() - 2) + " '' ''";
  std::string output;
  fuzz::Check(testing::RunCommand(command, output), "the terminal peer makes a session key");
  Session session;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("key=", 0) == 0) session.key = testing::FromHex(line.substr(4));
    if (line.rfind("frame=", 0) != 0) continue;
    const std::string frame = testing::FromHex(line.substr(6));
    const size_t dc1 = frame.find(kDc1);
    const size_t dc2 = frame.find(kDc2);
    if (dc1 != std::string::npos && dc2 > dc1) session.blob = frame.substr(dc1 + 1, dc2 - dc1 - 1);
  }
  fuzz::Check(!session.key.empty() && !session.blob.empty(), "the peer gave key and blob");
  return session;
}

// RC4 from the start of the key stream, apart from the server's own code.
std::string Rc4(const std::string& key, const std::string& data) {
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
    std::swap(s[i], s[j]);
  }
  std::string out = data;
  for (size_t n = 0, i = 0, j = 0; n < out.size(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[n] = static_cast<char>(out[n] ^ s[(s[i] + s[j]) & 0xFF]);
  }
  return out;
}

const Session& TheSession() {
  static const Session session = MakeSession();
  return session;
}

// Bytes that stand nowhere in a plain request, for its card values.
struct Secrets {
  char kept;    // tracks and account numbers: four characters in a row may show
  char hidden;  // expiry, CVV, PIN block and derived key: nothing may show
};

// Up to `count` bytes of 0x80 and above that `text` does not hold.
std::string UnusedBytes(const std::string& text, size_t count) {
  std::string unused;
  for (int byte = 0x80; byte <= 0xFF && unused.size() < count; ++byte) {
    if (text.find(static_cast<char>(byte)) == std::string::npos) unused += static_cast<char>(byte);
  }
  return unused;
}

bool FindSecrets(const std::string& text, Secrets& secrets) {
  const std::string unused = UnusedBytes(text, 2);
  if (unused.size() < 2) return false;
  secrets = {unused[0], unused[1]};
  return true;
}

// Rewrites every character but '=' of each card value of `text`, its fields split as the intake
// splits them, with the secret of its key.
void HideCardValues(std::string& text, const Secrets& secrets) {
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(kFs, start);
    if (end == std::string::npos) end = text.size();
    const size_t equals = text.find('=', start);
    const std::string key = equals < end ? text.substr(start, equals - start) : "";
    char secret = 0;
    if (key == kKeyTrack2 || key == kKeyAcctNo) secret = secrets.kept;
    if (key == kKeyExpDate || key == kKeyCvvData || key == kKeyPinBlock || key == kKeyDervdKey) {
      secret = secrets.hidden;
    }
    for (size_t i = equals + 1; secret != 0 && i < end; ++i) {
      if (text[i] != '=') text[i] = secret;
    }
    start = end + 1;
  }
}

size_t LongestRun(const std::string& text, char c) {
  size_t longest = 0;
  for (size_t run = 0, i = 0; i < text.size(); ++i) {
    run = text[i] == c ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// The request line, then the answer, logged as the client session logs them. A valid request is
// answered as approved, which puts its masked account number into the log too.
std::string LogAsTheSession(Transaction& transaction) {
  transaction.Requester = "127.0.0.1:0005";
  GetLogger().Log("Request ->[%s] from %s", RequestLogText(transaction).c_str(),
                  transaction.GetRequester().c_str());
  if (transaction.Status == RequestStatus::kValid) {
    transaction.HostResult.Approved = true;
    transaction.HostResult.TextResponse = "APPROVED";
    transaction.BuildResponse("");
  } else {
    transaction.BuildErrorResponse();
  }
  fuzz::Check(!transaction.GetResponse().empty(), "every request is answered");
  GetLogger().Log("[%s] sent to %s", AnswerLogText(transaction.GetResponse()).c_str(),
                  transaction.GetRequester().c_str());
  return fuzz::TakeLog();
}

void CheckPlainRequest(std::string text) {
  Secrets secrets;
  if (!FindSecrets(text, secrets)) return;
  HideCardValues(text, secrets);
  const Session& session = TheSession();
  Transaction transaction;
  transaction.SetRequest("T1" + std::string(1, kFs) + "200" + kStx + kDc1 + session.blob + kDc2 +
                         testing::ToHex(Rc4(session.key, text)));
  fuzz::Check(transaction.RequestDecrypted == !text.empty(), "a frame of the session decrypts");
  fuzz::Check(!transaction.RequestDecrypted || transaction.GetRequestText() == text,
              "the decrypted request is the text sent");
  const std::string log = LogAsTheSession(transaction);
  fuzz::Check(LongestRun(log, secrets.kept) <= kKeptCharacters &&
                  log.find(secrets.hidden) == std::string::npos,
              "no card value reaches the log");
}

// The log of `frame` as the session writes it; `decrypted` tells whether the frame decrypted.
std::string LogOfFrame(const std::string& frame, bool& decrypted) {
  Transaction transaction;
  transaction.SetRequest(frame);
  decrypted = transaction.RequestDecrypted;
  return LogAsTheSession(transaction);
}

// `frame` with every byte after its first FS rewritten to `filler`, except those that decide
// how the frame is refused: the first byte of the tail and the control characters.
std::string WithTailRewritten(std::string frame, size_t fs, char filler) {
  for (size_t i = fs + 2; i < frame.size(); ++i) {
    if (static_cast<unsigned char>(frame[i]) >= 0x20) frame[i] = filler;
  }
  return frame;
}

void CheckFrame(const std::string& frame) {
  bool decrypted = false;
  const std::string log = LogOfFrame(frame, decrypted);
  const size_t fs = frame.find(kFs);
  if (decrypted || fs == std::string::npos || frame.find(kStx) == std::string::npos) return;
  const std::string tail = frame.substr(fs + 1);
  const std::string filler = UnusedBytes(tail, 1);
  if (tail.size() < kTracedTail || filler.empty()) return;
  // What the server writes of its own for such a frame (its answer, its fixed texts, the trace
  // text before the FS) may hold the tail; the frame alone did not put it there then.
  const std::string own = LogOfFrame(WithTailRewritten(frame, fs, filler[0]), decrypted);
  if (decrypted || own.find(tail) != std::string::npos) return;
  fuzz::Check(log.find(tail) == std::string::npos, "no undecrypted frame reaches the log");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLog();
  fuzz::StartCryptoService();
  TheSession();
  fuzz::TakeLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The session hands a frame on as text, and decryption gives text: a zero byte ends either.
  const std::string input = fuzz::Text(data, size).c_str();
  if (!input.empty() && input[0] == 'P') {
    CheckPlainRequest(input.substr(1));
  } else {
    CheckFrame(input);
  }
  return 0;
}

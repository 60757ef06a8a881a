// terminal_load: the load driver of the processor link benchmark. N point-of-sale terminals log
// in to the client server, wait while the server sits idle, then each sends M credit sales one
// after another, each as soon as the answer to the one before has come. Written from the
// terminal's side of the protocol on OpenSSL directly; it shares no code with the server.
//
// Usage: terminal_load --port P --key-material FILE --terminals N --requests M [--idle-ms I]
// Standard output, one line each: "logged_in N" once every terminal has logged in (or failed
// to), "running" when the idle time is over, and then
//   ok terminals=N requests=M answered=A approved=P failed=F seconds=S tps=T p50_ms=X p99_ms=Y
// where the latency of a sale runs from its request being sent to its answer being read. Only an
// encrypted answer counts as answered: a clear one is the server's error answer, a failure.
// Exit status 0 when every sale was answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kFs = 0x1C;
constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kDc1 = 0x11;
constexpr char kDc2 = 0x12;
constexpr char kRs = 0x1E;
constexpr char kUs = 0x1F;
constexpr size_t kSessionKeySize = 16;
constexpr const char* kLoginVerified = "002000";
// The server listens with a small backlog: a few terminals connect at a time.
constexpr int kConnectingAtOnce = 4;

using Clock = std::chrono::steady_clock;

// How the answer to a sale came: encrypted (approved or not), in clear (the server's error
// answer), or not at all (the connection failed).
enum class SaleResult { kApproved, kNotApproved, kClearAnswer, kNoAnswer };

std::string HexEncode(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::string HexDecode(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// The text between the first `open` and the next `close` after it; empty when there is none.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  size_t start = text.find(open);
  if (start == std::string::npos) return "";
  start += open.size();
  size_t end = text.find(close, start);
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

std::string ElementValue(const std::string& document, const std::string& tag) {
  return Between(document, "<" + tag + ">", "</" + tag + ">");
}

// The algorithms of a terminal: RC4 (legacy provider), MD5, and RSA PKCS #1 v1.5 encryption.
class TerminalCrypto {
 public:
  TerminalCrypto() {
    library_ = OSSL_LIB_CTX_new();
    legacy_ = OSSL_PROVIDER_load(library_, "legacy");
    default_ = OSSL_PROVIDER_load(library_, "default");
    rc4_ = EVP_CIPHER_fetch(library_, "RC4", nullptr);
    md5_ = EVP_MD_fetch(library_, "MD5", nullptr);
  }
  ~TerminalCrypto() {
    EVP_MD_free(md5_);
    EVP_CIPHER_free(rc4_);
    OSSL_PROVIDER_unload(default_);
    OSSL_PROVIDER_unload(legacy_);
    OSSL_LIB_CTX_free(library_);
  }

  bool ok() const { return rc4_ != nullptr && md5_ != nullptr; }

  std::string Rc4(const std::string& key, const std::string& data) const {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    std::string out(data.size(), '\0');
    int length = 0;
    EVP_EncryptInit_ex2(context, rc4_, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                        nullptr);
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                      reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(context);
    return out;
  }

  // The client-login key of a key material setting: MD5 of its kept characters, each plus 2
  // at even and plus 1 at odd positions (a 0 becomes 1).
  std::string LoginKey(const std::string& key_text, const std::string& mask) const {
    std::string area;
    for (size_t i = 0; i < key_text.size() && i < mask.size(); ++i) {
      if (mask[i] == 1) continue;
      auto byte = static_cast<unsigned char>(key_text[i] + (area.size() % 2 == 0 ? 2 : 1));
      area += static_cast<char>(byte == 0 ? 1 : byte);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(area.data(), area.size(), digest, &size, md5_, nullptr);
    return std::string(reinterpret_cast<char*>(digest), kSessionKeySize);
  }

  // The RSA public key of a PUBLICKEYBLOB: header, "RSA1", bit length, exponent, modulus
  // little-endian. Nullptr when it is not one.
  EVP_PKEY* PublicKey(const std::string& blob) const {
    if (blob.size() < 20 || blob.compare(8, 4, "RSA1") != 0) return nullptr;
    auto word = [&](size_t at) {
      uint32_t value = 0;
      for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(blob[at + i]);
      return value;
    };
    const size_t modulus_size = word(12) / 8;
    if (blob.size() != 20 + modulus_size) return nullptr;
    std::string modulus = blob.substr(20);
    std::reverse(modulus.begin(), modulus.end());
    BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()),
                          static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, word(16));
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(library_, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(context) != 1 ||
        EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
      key = nullptr;
    }
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(e);
    BN_free(n);
    return key;
  }

  // A SIMPLEBLOB of `session_key` under `key`: header, CALG_RSA_KEYX, then the PKCS #1 v1.5
  // cipher text byte-reversed.
  std::string SimpleBlob(EVP_PKEY* key, const std::string& session_key) const {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(library_, key, nullptr);
    std::string cipher(static_cast<size_t>(EVP_PKEY_get_size(key)), '\0');
    size_t size = cipher.size();
    EVP_PKEY_encrypt_init(context);
    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
    EVP_PKEY_encrypt(context, reinterpret_cast<unsigned char*>(cipher.data()), &size,
                     reinterpret_cast<const unsigned char*>(session_key.data()),
                     session_key.size());
    EVP_PKEY_CTX_free(context);
    cipher.resize(size);
    std::reverse(cipher.begin(), cipher.end());
    return std::string("\x01\x02\x00\x00\x01\x68\x00\x00\x00\xA4\x00\x00", 12) + cipher;
  }

 private:
  OSSL_LIB_CTX* library_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
  EVP_CIPHER* rc4_ = nullptr;
  EVP_MD* md5_ = nullptr;
};

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count));
  return bytes;
}

// One terminal's connection. Used by one thread.
class Terminal {
 public:
  Terminal(const TerminalCrypto& crypto, std::string login_key)
      : crypto_(crypto), login_key_(std::move(login_key)) {}
  ~Terminal() {
    if (socket_ >= 0) close(socket_);
    EVP_PKEY_free(server_key_);
  }

  bool Connect(int port) {
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int no_delay = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  // Reads the greeting, logs in with the answer to its challenge and a challenge of its own.
  bool LogIn() {
    std::string greeting;
    if (!ReadFrame(greeting)) return false;
    server_key_ = crypto_.PublicKey(HexDecode(Between(greeting, {kDc1}, {kDc2})));
    const std::string challenge = HexDecode(Between(greeting, {kRs}, {kUs}));
    if (server_key_ == nullptr || challenge.empty()) return false;
    const std::string login = kRs + HexEncode(crypto_.Rc4(login_key_, challenge)) + kUs + kDc1 +
                              HexEncode(RandomBytes(16)) + kDc2 + kEtx;
    std::string answer;
    return Send(login) && ReadFrame(answer) &&
           ElementValue(answer, "QVXXReturnCode") == kLoginVerified;
  }

  // One credit sale and how its answer came.
  SaleResult Sale(const std::string& trace, const std::string& invoice) {
    const std::string session_key = RandomBytes(kSessionKeySize);
    std::string text;
    for (const char* field :
         {"TStream=Transaction", "TranType=Credit", "TranCode=Sale", "MerchantID=700000001",
          "RefNo=1", "AcctNo=4111111111111111", "ExpDate=1230", "Purchase=1.00"}) {
      text += std::string(field) + kFs;
    }
    text += "InvoiceNo=" + invoice + kFs;
    const std::string frame = trace + kFs + "200" + kStx + kDc1 +
                              HexEncode(crypto_.SimpleBlob(server_key_, session_key)) + kDc2 +
                              HexEncode(crypto_.Rc4(session_key, text)) + kEtx;
    if (!Send(frame)) return SaleResult::kNoAnswer;
    for (;;) {
      std::string answer;
      if (!ReadFrame(answer)) return SaleResult::kNoAnswer;
      // FS, the mode, "00", STX, the payload, ETX.
      if (answer.size() < 6) continue;
      const bool encrypted = answer[1] == '2';
      std::string document = answer.substr(5, answer.size() - 6);
      if (encrypted) document = crypto_.Rc4(session_key, HexDecode(document));
      // The acknowledgement comes in clear.
      if (ElementValue(document, "UserTraceData") != trace ||
          ElementValue(document, "TextResponse").rfind("Queued:", 0) == 0) {
        continue;
      }
      if (!encrypted) return SaleResult::kClearAnswer;
      return ElementValue(document, "CmdStatus") == "Approved" ? SaleResult::kApproved
                                                               : SaleResult::kNotApproved;
    }
  }

 private:
  bool Send(const std::string& data) {
    return send(socket_, data.data(), data.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(data.size());
  }

  // The next frame up to its ETX.
  bool ReadFrame(std::string& frame) {
    size_t end;
    while ((end = pending_.find(kEtx)) == std::string::npos) {
      char chunk[65536];
      const ssize_t got = recv(socket_, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      pending_.append(chunk, static_cast<size_t>(got));
    }
    frame = pending_.substr(0, end + 1);
    pending_.erase(0, end + 1);
    return true;
  }

  const TerminalCrypto& crypto_;
  const std::string login_key_;
  int socket_ = -1;
  EVP_PKEY* server_key_ = nullptr;
  std::string pending_;
};

// The key text and mask of the [LoginKeyMaterial] section of a key material file.
bool ReadLoginMaterial(const std::string& path, std::string& key_text, std::string& mask) {
  std::ifstream file(path);
  std::string line;
  bool in_section = false;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      in_section = line == "[LoginKeyMaterial]";
    } else if (in_section && line.rfind("Key=", 0) == 0) {
      key_text = line.substr(4);
    } else if (in_section && line.rfind("Mask=", 0) == 0) {
      mask = HexDecode(line.substr(5));
    }
  }
  return !key_text.empty() && mask.size() == key_text.size();
}

// Nearest-rank percentile of sorted values (0 when there are none).
double Percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const size_t rank = std::max<size_t>(1, static_cast<size_t>(std::ceil(fraction * sorted.size())));
  return sorted[rank - 1];
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, terminals = 0, requests = 0, idle_ms = 0;
  std::string key_material;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--port") port = std::atoi(argv[i + 1]);
    if (name == "--key-material") key_material = argv[i + 1];
    if (name == "--terminals") terminals = std::atoi(argv[i + 1]);
    if (name == "--requests") requests = std::atoi(argv[i + 1]);
    if (name == "--idle-ms") idle_ms = std::atoi(argv[i + 1]);
  }
  TerminalCrypto crypto;
  std::string key_text, mask;
  if (port <= 0 || terminals <= 0 || requests <= 0 || !crypto.ok() ||
      !ReadLoginMaterial(key_material, key_text, mask)) {
    std::fprintf(stderr,
                 "usage: %s --port P --key-material FILE --terminals N --requests M "
                 "[--idle-ms I]\n",
                 argv[0]);
    return 2;
  }
  const std::string login_key = crypto.LoginKey(key_text, mask);

  std::counting_semaphore<kConnectingAtOnce> connecting(kConnectingAtOnce);
  std::atomic<int> logged_in{0};
  std::barrier ready(terminals + 1);
  std::barrier start(terminals + 1);
  std::mutex mutex;
  std::vector<double> latencies_ms;
  int approved_count = 0;

  std::vector<std::thread> threads;
  for (int t = 0; t < terminals; ++t) {
    threads.emplace_back([&, t] {
      Terminal terminal(crypto, login_key);
      connecting.acquire();
      const bool ok = terminal.Connect(port) && terminal.LogIn();
      connecting.release();
      if (ok) ++logged_in;
      ready.arrive_and_wait();
      start.arrive_and_wait();
      for (int r = 0; ok && r < requests; ++r) {
        const std::string trace = "B" + std::to_string(t) + "-" + std::to_string(r);
        const Clock::time_point sent = Clock::now();
        const SaleResult result = terminal.Sale(trace, std::to_string(t * 1000 + r));
        if (result == SaleResult::kNoAnswer) break;
        // Counted as failed; the connection serves the next sale.
        if (result == SaleResult::kClearAnswer) continue;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        std::lock_guard lock(mutex);
        latencies_ms.push_back(ms);
        if (result == SaleResult::kApproved) ++approved_count;
      }
    });
  }
  ready.arrive_and_wait();
  std::printf("logged_in %d\n", logged_in.load());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
  std::printf("running\n");
  std::fflush(stdout);
  const Clock::time_point began = Clock::now();
  start.arrive_and_wait();
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

  std::sort(latencies_ms.begin(), latencies_ms.end());
  const int answered = static_cast<int>(latencies_ms.size());
  const int failed = terminals * requests - answered;
  std::printf(
      "ok terminals=%d requests=%d answered=%d approved=%d failed=%d seconds=%.3f tps=%.1f "
      "p50_ms=%.3f p99_ms=%.3f\n",
      terminals, requests, answered, approved_count, failed, seconds,
      seconds > 0 ? answered / seconds : 0.0, Percentile(latencies_ms, 0.50),
      Percentile(latencies_ms, 0.99));
  return failed == 0 ? 0 : 1;
}

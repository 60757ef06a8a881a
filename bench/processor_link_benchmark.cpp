// Credit sales from N terminals (1, 20, 200), each sending its sales one after another, through
// the client server and the processor link to the processor stand-in, which answers at once or
// after 100 ms. The terminals (bench/terminal_load) and the stand-in (bench/processor_stand_in)
// are processes of their own, so this process is the server alone; with 12 CPUs or more it runs
// on the first 8 and they on the others. Reported per case: transactions per second, the p50 and
// p99 of the server-added latency (what the terminals saw minus the stand-in's delay), the
// server's CPU time per transaction and, with 200 terminals, its CPU while they are logged in
// and idle. The floor is measured in the same run: a resumed TLS connect-send-receive from this
// process to the stand-in, plus one RSA-1024 decryption; the ratio is the server-added p50 over
// it. Nothing is checked. QVX_BENCH_SALES sets the sales per terminal (default 400 / N, at least
// 20); TMPDIR chooses the file system of the server's working directory.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/reversal_worker.h"
#include "link/host_interface.h"
#include "link/sspi_provider.h"
#include "platform/open_file_limit.h"
#include "server/client_server.h"
#include "shared/crypto_service.h"
#include "shared/logger.h"
#include "shared/merchant_parameters.h"
#include "support/key_material.h"
#include "support/live_parameters.h"
#include "support/processor_settings.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qvx {
namespace {

using Clock = std::chrono::steady_clock;

// How many sales the floor's TLS exchange and RSA decryption are timed over.
constexpr int kFloorSamples = 200;
// How long 200 logged-in terminals sit idle while the server's CPU is measured.
constexpr int kIdleMs = 5000;
constexpr int kServerCpus = 8;
constexpr int kFewestCpusToSplit = 12;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The key=value words of a summary line.
std::map<std::string, double> SummaryValues(const std::string& line) {
  std::map<std::string, double> values;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    size_t equals = word.find('=');
    if (equals != std::string::npos) {
      values[word.substr(0, equals)] = std::atof(word.substr(equals + 1).c_str());
    }
  }
  return values;
}

// The CPUs of this process and those of its helpers: with enough of them, the first kServerCpus
// for the server and the rest for the terminals and the stand-in; otherwise all for everyone.
struct CpuSplit {
  cpu_set_t server;
  cpu_set_t helpers;
  bool split = false;

  CpuSplit() {
    CPU_ZERO(&server);
    CPU_ZERO(&helpers);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    split = cpus >= kFewestCpusToSplit;
    for (int cpu = 0; cpu < cpus; ++cpu) {
      CPU_SET(cpu, split && cpu >= kServerCpus ? &helpers : &server);
      if (!split) CPU_SET(cpu, &helpers);
    }
  }
};

CpuSplit& Cpus() {
  static CpuSplit split;
  return split;
}

// A helper program of bench/ running on the helpers' CPUs, its standard output read line by line.
// It ends with this process however that ends (the benchmark library exits at once on a bad
// flag), so it is started on the main thread, whose end the kernel tells it of.
class Helper {
 public:
  explicit Helper(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
      sched_setaffinity(0, sizeof(cpu_set_t), &Cpus().helpers);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    output_ = fdopen(out[0], "r");
  }
  ~Helper() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Wait();
    }
    if (output_ != nullptr) fclose(output_);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The next line of its output without the line end; false at its end.
  bool ReadLine(std::string& line) {
    char buffer[1024];
    if (output_ == nullptr || std::fgets(buffer, sizeof buffer, output_) == nullptr) return false;
    line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return true;
  }

  void Wait() {
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
};

std::string BenchProgram(const char* name) { return std::string(QVX_BENCH_BINARY_DIR "/") + name; }

// The stand-in with its delay, and the port it listens on (0 when it did not start).
class StandIn {
 public:
  StandIn(const std::string& folder, int delay_ms)
      : process_({BenchProgram("processor_stand_in"), "--dir", folder, "--delay-ms",
                  std::to_string(delay_ms)}),
        delay_ms_(delay_ms) {
    std::string line;
    if (process_.ReadLine(line) && line.rfind("ready ", 0) == 0) port_ = std::atoi(&line[6]);
  }

  int port() const { return port_; }
  int delay_ms() const { return delay_ms_; }

 private:
  Helper process_;
  int delay_ms_;
  int port_ = 0;
};

// The request of the floor's exchange: a link header holding its length, and a host message.
std::string FloorRequest() {
  std::string request(32 + 160, 'M');
  request[0] = static_cast<char>(request.size() >> 8);
  request[1] = static_cast<char>(request.size() & 0xFF);
  return request;
}

// One connect-send-receive with the stand-in on a fresh TCP connection, offering `session`;
// the milliseconds it took, or -1. `resumed` says whether the session was taken up.
double TimedExchange(SSL_CTX* context, int port, SSL_SESSION*& session, bool& resumed) {
  const Clock::time_point start = Clock::now();
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int no_delay = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, socket);
  if (session != nullptr) SSL_set_session(ssl, session);
  const std::string request = FloorRequest();
  char reply[512];
  int received = 0;
  bool ok = connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            SSL_connect(ssl) == 1 &&
            SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0;
  while (ok && received < 2 + 30 + 140) {
    const int got = SSL_read(ssl, reply + received, static_cast<int>(sizeof reply) - received);
    ok = got > 0;
    received += std::max(got, 0);
  }
  SSL_shutdown(ssl);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  resumed = SSL_session_reused(ssl) == 1;
  if (ok && session == nullptr) session = SSL_get1_session(ssl);
  SSL_free(ssl);
  close(socket);
  return ok ? ms : -1;
}

// The p50 of a resumed TLS connect-send-receive with the stand-in, in milliseconds.
double ResumedExchangeMs(int port) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  SSL_SESSION* session = nullptr;
  std::vector<double> samples;
  for (int i = 0; i <= kFloorSamples; ++i) {
    bool resumed = false;
    const double ms = TimedExchange(context, port, session, resumed);
    if (ms >= 0 && resumed) samples.push_back(ms);
  }
  SSL_SESSION_free(session);
  SSL_CTX_free(context);
  return Median(samples);
}

// The p50 of one RSA-1024 private decryption of a 16-byte key, in milliseconds.
double RsaDecryptMs() {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  unsigned char cipher[128];
  size_t cipher_size = sizeof cipher;
  const unsigned char session_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EVP_PKEY_encrypt_init(context);
  EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
  EVP_PKEY_encrypt(context, cipher, &cipher_size, session_key, sizeof session_key);
  std::vector<double> samples;
  for (int i = 0; i < kFloorSamples; ++i) {
    unsigned char plain[128];
    size_t plain_size = sizeof plain;
    const Clock::time_point start = Clock::now();
    EVP_PKEY_decrypt_init(context);
    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
    EVP_PKEY_decrypt(context, plain, &plain_size, cipher, cipher_size);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  EVP_PKEY_CTX_free(context);
  EVP_PKEY_free(key);
  return Median(samples);
}

// The server as the start sequence assembles it, in a scratch working directory, with the
// stand-in behind it.
class Installation {
 public:
  Installation() : cwd_(dir_.path()) {
    MakeLogFolder();
    key_material_ = dir_.File("keymaterial.ini");
    testing::WriteKeyMaterialFile(key_material_, "0123456789ABCDEF0123456789ABCDEF",
                                  "BENCHDEPLOYMENTK");
  }

  ~Installation() {
    server_.reset();
    host_.Stop();
    reversals_.Stop();
    GetSspiProvider().Unload();
    GetCryptoService().Stop();
    GetLogger().FlushForTesting();
  }

  bool Start() {
    if (!UseStandIn(0)) return false;
    testing::SetLiveParameters({{kParamMerchantId, "7000"},
                                {kParamTerminalId, "BENCH1"},
                                {kParamVerifySslCertificate, "Y"}});
    if (!GetCryptoService().Start() || !GetSspiProvider().Start() || !reversals_.Start() ||
        !host_.Start()) {
      return false;
    }
    server_ = std::make_unique<ClientServer>();
    return server_->Start() == 0;
  }

  // Runs the stand-in with `delay_ms` and points the server at it.
  bool UseStandIn(int delay_ms) {
    if (stand_in_ && stand_in_->delay_ms() == delay_ms) return true;
    stand_in_.reset();
    stand_in_ = std::make_unique<StandIn>(dir_.path(), delay_ms);
    if (stand_in_->port() == 0) return false;
    testing::InstallServerSettings(stand_in_->port(), dir_.File("ca.pem"), dir_.File("keys"),
                                   key_material_);
    return true;
  }

  int stand_in_port() const { return stand_in_->port(); }

  struct Run {
    std::map<std::string, double> summary;
    double cpu_seconds = 0;
    double idle_cpu_seconds = 0;
    bool ok = false;
    std::string line;
  };

  // Runs the terminals: they log in, sit idle for `idle_ms`, then send their sales.
  Run RunTerminals(int terminals, int sales, int idle_ms) {
    // Connections of an earlier run may still be ending.
    server_->WaitUntilNoConnections(platform::kInfinite);
    Run run;
    Helper load({BenchProgram("terminal_load"), "--port", std::to_string(server_->GetPort()),
                 "--key-material", key_material_, "--terminals", std::to_string(terminals),
                 "--requests", std::to_string(sales), "--idle-ms", std::to_string(idle_ms)});
    std::string line;
    double idle_start = 0;
    double running_start = 0;
    while (load.ReadLine(line)) {
      if (line.rfind("logged_in", 0) == 0) idle_start = CpuSeconds();
      if (line == "running") {
        running_start = CpuSeconds();
        run.idle_cpu_seconds = running_start - idle_start;
      }
      if (line.rfind("ok ", 0) == 0) {
        run.cpu_seconds = CpuSeconds() - running_start;
        run.summary = SummaryValues(line);
        run.line = line;
      }
    }
    load.Wait();
    run.ok = !run.line.empty() && run.summary["failed"] == 0;
    return run;
  }

 private:
  testing::TempDir dir_;
  testing::ScopedWorkingDirectory cwd_;
  std::string key_material_;
  std::unique_ptr<StandIn> stand_in_;
  ReverseWorker reversals_;
  HostInterface host_;
  std::unique_ptr<ClientServer> server_;
};

Installation* installation = nullptr;
double floor_ms = 0;

int SalesPerTerminal(int terminals) {
  const char* sales = std::getenv("QVX_BENCH_SALES");
  int value = sales != nullptr ? std::atoi(sales) : 0;
  return value > 0 ? value : std::max(20, 400 / terminals);
}

void BM_CreditSales(benchmark::State& state) {
  const int terminals = static_cast<int>(state.range(0));
  const int delay_ms = static_cast<int>(state.range(1));
  if (!installation->UseStandIn(delay_ms)) {
    state.SkipWithError("the stand-in did not start");
    return;
  }
  // The first sale to a new stand-in brings its certificate and the trust store it needs.
  installation->RunTerminals(1, 1, 0);
  const int idle_ms = terminals >= 200 ? kIdleMs : 0;
  Installation::Run run;
  for (auto _ : state) {
    run = installation->RunTerminals(terminals, SalesPerTerminal(terminals), idle_ms);
    state.SetIterationTime(run.summary["seconds"]);
    if (!run.ok) state.SkipWithError(("terminals failed: " + run.line).c_str());
  }
  const double answered = run.summary["answered"];
  const double p50 = run.summary["p50_ms"] - delay_ms;
  state.counters["sales"] = answered;
  state.counters["tx_per_s"] = run.summary["tps"];
  state.counters["p50_added_ms"] = p50;
  state.counters["p99_added_ms"] = run.summary["p99_ms"] - delay_ms;
  state.counters["cpu_ms_per_tx"] = answered > 0 ? 1000 * run.cpu_seconds / answered : 0;
  if (idle_ms > 0) state.counters["idle_cpu_pct"] = 100 * run.idle_cpu_seconds * 1000 / idle_ms;
  state.counters["floor_ms"] = floor_ms;
  state.counters["p50_per_floor"] = floor_ms > 0 ? p50 / floor_ms : 0;
}

BENCHMARK(BM_CreditSales)
    ->ArgNames({"terminals", "delay_ms"})
    ->Args({1, 0})
    ->Args({20, 0})
    ->Args({200, 0})
    ->Args({1, 100})
    ->Args({20, 100})
    ->Args({200, 100})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qvx

int main(int argc, char** argv) {
  // Before any thread: every thread of the server inherits its CPUs.
  sched_setaffinity(0, sizeof(cpu_set_t), &qvx::Cpus().server);
  qvx::platform::RaiseOpenFileLimit();
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  qvx::Installation installation;
  if (!installation.Start()) {
    std::fprintf(stderr, "the server or the processor stand-in did not start\n");
    return 1;
  }
  qvx::floor_ms = qvx::ResumedExchangeMs(installation.stand_in_port()) + qvx::RsaDecryptMs();
  std::fprintf(stderr, "floor %.3f ms; server on %s\n", qvx::floor_ms,
               qvx::Cpus().split ? "8 CPUs, terminals and stand-in on the others"
                                 : "all CPUs, with the terminals and the stand-in");
  qvx::installation = &installation;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

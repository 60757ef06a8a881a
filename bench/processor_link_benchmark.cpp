// Credit sales from N terminals (1, 20, 200), each sending M of them one after another, through
// the client server and the processor link to the processor host peer, which answers at once or
// after 100 ms. The terminals run in bench/terminal_load.py; this process is the server. Reports
// transactions per second, the p50 and p99 time from a request being sent to its answer being
// read (as the terminals measured it) and the server's CPU time per transaction. Nothing is
// checked. QVX_BENCH_SALES sets M (default 20).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "engine/reversal_worker.h"
#include "link/host_interface.h"
#include "link/sspi_provider.h"
#include "server/client_server.h"
#include "shared/crypto_service.h"
#include "shared/logger.h"
#include "shared/merchant_parameters.h"
#include "support/key_material.h"
#include "support/live_parameters.h"
#include "support/log_and_clock.h"
#include "support/processor_peer.h"
#include "support/processor_settings.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qvx {
namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The key=value words of the driver's summary line.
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

// The server as the start sequence assembles it, in a scratch working directory, with the
// processor host peer behind it.
class Installation {
 public:
  Installation() : cwd_(dir_.path()), peer_(dir_.File("processor")) {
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
    if (peer_.port() == 0) return false;
    testing::InstallServerSettings(peer_, dir_.File("keys"), key_material_);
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

  void SetReplyDelay(int delay_ms) {
    peer_.SetControl(
        {"reply=answer src:00 urc:A auth:BENCH1 delay_ms:" + std::to_string(delay_ms)});
  }

  // Runs the terminals and returns their summary line.
  std::string RunTerminals(int terminals, int sales) {
    // Connections of an earlier run may still be ending.
    testing::WaitUntil([&] { return server_->GetConnectionCount() == 0; });
    std::string command =
        testing::PythonPath() + " " + testing::SourcePath("bench/terminal_load.py") + " --port " +
        std::to_string(server_->GetPort()) + " --key-material " + key_material_ + " --terminals " +
        std::to_string(terminals) + " --requests " + std::to_string(sales);
    std::string output;
    testing::RunCommand(command, output);
    return output;
  }

 private:
  testing::TempDir dir_;
  testing::ScopedWorkingDirectory cwd_;
  testing::ProcessorPeer peer_;
  std::string key_material_;
  ReverseWorker reversals_;
  HostInterface host_;
  std::unique_ptr<ClientServer> server_;
};

Installation* installation = nullptr;

int SalesPerTerminal() {
  const char* sales = std::getenv("QVX_BENCH_SALES");
  int value = sales != nullptr ? std::atoi(sales) : 0;
  return value > 0 ? value : 20;
}

void BM_CreditSales(benchmark::State& state) {
  const int terminals = static_cast<int>(state.range(0));
  const int delay_ms = static_cast<int>(state.range(1));
  const int sales = SalesPerTerminal();
  installation->SetReplyDelay(delay_ms);
  std::map<std::string, double> summary;
  double cpu_seconds = 0;
  for (auto _ : state) {
    double cpu_before = CpuSeconds();
    std::string line = installation->RunTerminals(terminals, sales);
    cpu_seconds = CpuSeconds() - cpu_before;
    summary = SummaryValues(line);
    state.SetIterationTime(summary["seconds"]);
    if (line.rfind("ok ", 0) != 0) state.SkipWithError(("terminals failed: " + line).c_str());
  }
  double answered = summary["answered"];
  state.counters["sales"] = answered;
  state.counters["failed"] = summary["failed"];
  state.counters["tx_per_s"] = summary["tps"];
  state.counters["p50_ms"] = summary["p50_ms"];
  state.counters["p99_ms"] = summary["p99_ms"];
  state.counters["server_cpu_ms_per_tx"] = answered > 0 ? 1000 * cpu_seconds / answered : 0;
}

BENCHMARK(BM_CreditSales)
    ->ArgNames({"terminals", "reply_delay_ms"})
    ->ArgsProduct({{1, 20, 200}, {0, 100}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qvx

int main(int argc, char** argv) {
  setenv("QVX_SOURCE_DIR", QVX_BENCH_SOURCE_DIR, 0);
  setenv("QVX_PYTHON", QVX_BENCH_PYTHON, 0);
  benchmark::Initialize(&argc, argv);
  qvx::Installation installation;
  if (!installation.Start()) {
    std::fprintf(stderr, "the server or the processor host peer did not start\n");
    return 1;
  }
  qvx::installation = &installation;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

#include "link/host_interface.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "engine/return_codes.h"
#include "engine/reversal_store.h"
#include "engine/reversal_worker.h"
#include "link/host_endpoints.h"
#include "link/host_ip_exchange.h"
#include "link/sspi_provider.h"
#include "platform/clock.h"
#include "platform/link_events.h"
#include "platform/thread_start.h"
#include "platform/window_message_sink.h"
#include "shared/logger.h"
#include "shared/merchant_parameters.h"
#include "shared/message_box.h"
#include "shared/settings_store.h"
#include "shared/stan_counter.h"
#include "shared/text_helpers.h"
#include "shared/window_messages.h"

namespace qvx {
namespace {

constexpr const char* kThreadFailedText =
    "The Vellmark Processing thread could NOT be started.\r\nThis error is FATAL!";

std::atomic<uint32_t> stop_wait_ms{kHostStopWaitMs};

TransportMethod TransportMethodOf(const ParamMap& params) {
  int method = TextAsNumber(params.GetValue(kParamTransportMethod));
  if (method == kTransportIpWithDialBackup || method == kTransportDialOnly) {
    return static_cast<TransportMethod>(method);
  }
  return kTransportIpOnly;
}

uint32_t ConnectTimeoutMs(const ParamMap& params) {
  return static_cast<uint32_t>(TextAsNumber(params.GetValue(kParamIpConnectTimeout))) * 1000;
}

// Connects `client` to the current endpoint; on failure that endpoint is reported, so the other
// one serves the next connection, and `failure` holds the client's error text followed by where
// the connection went and the system's reason: "... Host gateway:54411: Connection refused".
bool ConnectToCurrentEndpoint(HostTlsClient& client, const ParamMap& params, std::string& failure) {
  HostEndpoint endpoint = GetHostEndpoints().GetCurrent();
  int port = std::atoi(endpoint.GetPort().c_str());
  if (client.Connect(endpoint.GetHost(), port, ConnectTimeoutMs(params))) return true;
  GetHostEndpoints().ReportFailure(endpoint);
  const std::string reason = client.GetErrorReason();
  failure = client.GetErrorText() + " Host " + endpoint.GetHost() + ":" + endpoint.GetPort() +
            (reason.empty() ? "" : ": " + reason);
  return false;
}

void PostTraffic(uint32_t message, uintptr_t code) {
  platform::PostWindowMessage(message, code, 0);
}

// Leaves the request in place and clears everything that a previous attempt brought back.
void ClearResults(Transaction& transaction) {
  std::string request = transaction.HostResult.HostRequest;
  transaction.HostResult = HostResultFields{};
  transaction.HostResult.HostRequest = request;
}

}  // namespace

HostInterface::HostInterface() = default;

HostInterface::~HostInterface() {
  Stop();
  worker_threads_.JoinAll();
}

void HostInterface::SetStopWaitForTesting(uint32_t ms) {
  stop_wait_ms = ms == 0 ? kHostStopWaitMs : ms;
}

std::string HostInterface::GetLastErrorText() const {
  platform::MutexLock lock(error_mutex_);
  return last_error_text_.empty() ? "Success" : last_error_text_;
}

void HostInterface::SetLastErrorText(const std::string& text) {
  platform::MutexLock lock(error_mutex_);
  last_error_text_ = text;
}

bool HostInterface::Start() {
  platform::HostShutdownEvent().Pulse();
  switch (platform::StartWorkerThread(processing_thread_, {started_, start_failed_, stop_},
                                      [this] { ProcessingThread(); })) {
    case platform::ThreadStartResult::kStarted:
      return true;
    case platform::ThreadStartResult::kNotCreated:
      ShowMessageBoxAndLog(kThreadFailedText);
      return false;
    case platform::ThreadStartResult::kStartFailed:
      ShowMessageBoxAndLog(GetLastErrorText());
      return false;
    default:
      // The wait was ended by a quit message: no box.
      return false;
  }
}

void HostInterface::Stop() {
  platform::HostShutdownEvent().Set();
  if (!workers_.WaitUntilEmpty(stop_wait_ms)) workers_.Clear();
  stop_.Set();
  processing_thread_.WaitForExit(platform::kInfinite);
  started_.Reset();
}

void HostInterface::ProcessingThread() {
  ParamMap params = LiveParameters();
  if (TransportMethodOf(params) != kTransportDialOnly &&
      params.GetValue(kParamNoConnectOnStartup) != "Y") {
    GetHostEndpoints().Reset();
    HostTlsClient client(GetSspiProvider().GetCredentials());
    std::string failure;
    if (!ConnectToCurrentEndpoint(client, params, failure)) {
      SetLastErrorText("Failed to Connect to Vellmark! " + failure);
      client.Disconnect();
      start_failed_.Set();
      return;
    }
  }
  started_.Set();
  TransactionQueue& queue = GetTransactionQueue();
  TransactionList copy;
  for (;;) {
    // Both passes act on queued records only.
    queue.CopyQueued(copy);
    CancelAbortedRequests(copy);
    DispatchQueued(copy);
    // A record added meanwhile has set the event already, so the next cycle starts at once.
    if (platform::WaitForEvents({&stop_, &queue.AddedEvent()}, kHostPollMs) == 0) break;
  }
}

void HostInterface::CancelAbortedRequests(TransactionList& copy) {
  TransactionQueue& queue = GetTransactionQueue();
  for (Transaction& abort : copy) {
    // An abort request acts once, on what is queued when it is first seen.
    if (abort.Status != RequestStatus::kAbort || abort.State != ProcessingState::kQueued) continue;
    for (Transaction& other : copy) {
      if (other.Status != RequestStatus::kAbort && other.State == ProcessingState::kQueued &&
          other.Requester == abort.Requester) {
        other.State = ProcessingState::kCancelled;
        queue.Update(other.QueueId, other);
      }
    }
    abort.State = ProcessingState::kFinished;
    queue.Update(abort.QueueId, abort);
  }
}

void HostInterface::DispatchQueued(TransactionList& copy) {
  TransactionQueue& queue = GetTransactionQueue();
  auto is_due = [](const Transaction& transaction) {
    return transaction.State == ProcessingState::kQueued &&
           transaction.Status == RequestStatus::kValid;
  };
  // One write of the trace-number file hands out the numbers of every message of the cycle.
  GetStanCounter().Reserve(
      static_cast<int>(std::count_if(copy.begin(), copy.end(), [&](const Transaction& transaction) {
        return is_due(transaction) && transaction.TakesTraceNumber();
      })));
  TransactionList dispatching;
  std::vector<uint32_t> numbers;
  for (Transaction& transaction : copy) {
    if (!is_due(transaction)) continue;
    transaction.BuildHostRequest();
    uint32_t number = workers_.Next();
    if (number == 0) {
      transaction.State = ProcessingState::kNotStarted;
      transaction.ResultCode = ReturnCode::kShuttingDown;
      queue.Update(transaction.QueueId, transaction);
      continue;
    }
    dispatching.push_back(transaction);
    numbers.push_back(number);
  }
  if (dispatching.empty()) return;
  // The reversible transactions of the cycle are on disk as in flight, with one flush, before any
  // of them is sent; what cannot be recorded is not sent.
  std::string failure;
  const bool recorded = GetReversalStore().RecordInFlight(dispatching, failure);
  // A transaction that no worker carries: its number goes back, and its terminal learns why.
  auto not_started = [&](Transaction& transaction, uint32_t number, const std::string& cause) {
    workers_.Remove(number);
    transaction.State = ProcessingState::kNotStarted;
    transaction.ResultCode = ReturnCode::kWorkerNotStarted;
    transaction.HostResult.LinkErrorText = cause;
    GetReversalStore().Settle({transaction.StoreKey});
    queue.Update(transaction.QueueId, transaction);
  };
  for (size_t i = 0; i < dispatching.size(); ++i) {
    Transaction& transaction = dispatching[i];
    const uint32_t number = numbers[i];
    if (!recorded && IsReversibleType(transaction.Type)) {
      not_started(transaction, number, failure);
      continue;
    }
    transaction.State = ProcessingState::kDispatched;
    transaction.DispatchTime = std::chrono::system_clock::to_time_t(platform::Now());
    queue.Update(transaction.QueueId, transaction);
    if (!worker_threads_.Start(
            [this, transaction, number] { TransactionWorker(transaction, number); })) {
      not_started(transaction, number, "");
    }
  }
}

void HostInterface::TransactionWorker(Transaction transaction, uint32_t number) {
  RouteTransaction(transaction);
  // Declined, failed before the request left, or reversed: the outcome is settled. An approval is
  // settled once the terminal has it. A record that the stop left with the dial line may still go
  // out on it: it stays in flight.
  if (IsReversibleType(transaction.Type) && transaction.State != ProcessingState::kWaitingForDial &&
      !(transaction.State == ProcessingState::kResponseReady && transaction.HostResult.Approved)) {
    GetReversalStore().Settle({transaction.StoreKey});
  }
  // A reversal that the processor answered leaves the store at once: no terminal waits for it,
  // and a crash from now on does not send it again.
  if (transaction.Type == TransactionType::kReversal &&
      transaction.State == ProcessingState::kResponseReady) {
    GetReversalStore().Settle({transaction.StoreKey});
  }
  GetTransactionQueue().Update(transaction.QueueId, transaction);
  workers_.Remove(number);
}

void HostInterface::RouteTransaction(Transaction& transaction) {
  ParamMap params = LiveParameters();
  TransportMethod method = TransportMethodOf(params);
  bool dial_allowed = method == kTransportIpWithDialBackup || method == kTransportDialOnly;
  if (dial_allowed && (platform::DialLineUpEvent().IsSet() || method == kTransportDialOnly)) {
    DialHandOff(transaction);
    return;
  }
  HostTlsClient client(GetSspiProvider().GetCredentials());
  std::string failure;
  if (ConnectToCurrentEndpoint(client, params, failure)) {
    ExchangeOverIp(transaction, client);
    client.Disconnect();
    return;
  }
  if (dial_allowed) {
    client.Disconnect();
    DialHandOff(transaction);
    return;
  }
  transaction.State = ProcessingState::kLinkFailed;
  transaction.HostResult.LinkErrorText = client.GetErrorText();
  GetLogger().Log("RESPONSE from Vellmark INTERFACE ->[%s] for %s", failure.c_str(),
                  transaction.GetRequester().c_str());
  client.Disconnect();
}

void HostInterface::ExchangeOverIp(Transaction& transaction, HostTlsClient& client) {
  PostTraffic(WM_HOST_SENDING, kHostTrafficCodeIp);
  GetLogger().Log("SENDING to VellmarkData -> [%s] for %s", "{Truncated}",
                  transaction.GetRequester().c_str());
  HostIpExchange exchange;
  if (exchange.Exchange(client, transaction)) {
    transaction.HostResult.HostReply = exchange.GetResult().response_text;
    PostTraffic(WM_HOST_RECEIVED, kHostTrafficCodeIp);
    GetLogger().Log("RESPONSE from VellmarkData ->[%s] for %s",
                    transaction.HostResult.HostReply.c_str(), transaction.GetRequester().c_str());
    transaction.ParseHostResponse();
    if (transaction.State == ProcessingState::kReversalRequested) {
      AddReversal(transaction, "of specific error from service.");
      transaction.State = ProcessingState::kResponseReady;
      GetLogger().Log("RESPONSE from VELLMARK ->[%s] for %s",
                      transaction.HostResult.LinkErrorText.c_str(),
                      transaction.GetRequester().c_str());
    } else {
      transaction.State = ProcessingState::kResponseReady;
    }
    return;
  }
  if (client.IsRequestSent() && IsReversibleType(transaction.Type)) {
    AddReversal(transaction, "Reversible Transaction.");
  }
  HostIpResult result = exchange.GetResult();
  transaction.State = ProcessingState::kLinkFailed;
  transaction.HostResult.RequestSent = client.IsRequestSent();
  transaction.HostResult.LinkError = result.error_code;
  transaction.HostResult.LinkErrorText = result.error_text;
  GetLogger().Log("RESPONSE from VELLMARK ->[%s] for %s",
                  transaction.HostResult.LinkErrorText.c_str(), transaction.GetRequester().c_str());
}

void HostInterface::DialHandOff(Transaction& transaction) {
  TransactionQueue& queue = GetTransactionQueue();
  transaction.State = ProcessingState::kWaitingForDial;
  if (platform::DialLineUpEvent().IsSet()) transaction.DialLineKept = true;
  queue.Update(transaction.QueueId, transaction);
  PostTraffic(WM_HOST_SENDING, kHostTrafficCodeDial);
  while (!platform::HostShutdownEvent().Wait(kDialPollMs)) {
    queue.FindCopy(transaction.QueueId, transaction);
    ProcessingState state = transaction.State;
    if (state == ProcessingState::kDialDone) {
      transaction.State = ProcessingState::kResponseReady;
      break;
    }
    if (state != ProcessingState::kDialFailedBeforeSend &&
        state != ProcessingState::kDialFailedAfterConnect) {
      continue;
    }
    bool line_was_up = transaction.DialLineKept;
    transaction.DialLineKept = false;
    if (state == ProcessingState::kDialFailedAfterConnect && IsReversibleType(transaction.Type)) {
      AddReversal(transaction, "HostTimeoutOnResponse");
      GetLogger().Log("RESPONSE (reverse handler)from Vellmark (Dial) INTERFACE ->[%s] for %s",
                      transaction.HostResult.LinkErrorText.c_str(),
                      transaction.GetRequester().c_str());
      transaction.State = ProcessingState::kLinkFailed;
      break;
    }
    if (!line_was_up) {
      transaction.State = ProcessingState::kLinkFailed;
      break;
    }
    // The call that was up failed: one more try on a fresh call.
    if (platform::HostShutdownEvent().Wait(kDialRetryPauseMs)) break;
    transaction.State = ProcessingState::kWaitingForDial;
    ClearResults(transaction);
    queue.Update(transaction.QueueId, transaction);
    PostTraffic(WM_HOST_SENDING, kHostTrafficCodeDial);
  }
  PostTraffic(WM_HOST_RECEIVED, kHostTrafficCodeDial);
}

}  // namespace qvx

#include "link/host_tls_client.h"

#include <algorithm>
#include <atomic>

#include "platform/tick.h"
#include "shared/logger.h"
#include "shared/merchant_parameters.h"
#include "shared/settings_store.h"

namespace qvx {
namespace {

// 0 means no override, so ReplyBudgetMs falls back to kReplyBudgetMs. It is atomic because it is
// process-wide, and clients on several threads may read it while it is set.
std::atomic<uint32_t> reply_budget_for_testing{0};

uint32_t ReplyBudgetMs() {
  uint32_t budget = reply_budget_for_testing.load();
  return budget != 0 ? budget : kReplyBudgetMs;
}

bool VerifySslCertificateSetting() {
  return LiveParameters().GetValue(kParamVerifySslCertificate) == "Y";
}

// The processor link's texts: they speak of the host, and every handshake and receive failure
// has a code of its own.
constexpr TlsClientTexts kHostTexts = {
    .first_call_refused = {"InitializeSecurityContext Failed (A) - Status = %d",
                           kLinkHandshakeFailed},
    .first_token_not_sent = {"Socket Error %d sending to server (A)", kLinkServerDisconnected},
    .handshake_read_failed = {"Socket Error %d receiving from server", kSocketErrorAsCode},
    .handshake_server_gone = {"Server disconnected unexpectedly.", kLinkServerDisconnected},
    .token_not_sent = {"Socket Error %d sending to Server(B)", kLinkServerDisconnected},
    .handshake_call_refused = {"InitializeSecurityContext Failed(B) - Status = %d",
                               kLinkHandshakeFailed},
    .handshake_out_of_memory = {"Out of memory in SSL Handshake.", kLinkOutOfMemory},
    .sizes_unavailable = {"QueryContextAttributes return Error - %d(SetContextSizes)",
                          kLinkContextSizesFailed},
    .sizes_out_of_memory = {"Out of Memory(SetContextSizes)", kLinkOutOfMemory},
    .receive_failed = {"Socket Error %d reading data from Host", kLinkReceiveFailed},
    .receive_peer_gone = {"Host unexpectedly disconnected.(ReceiveAndDecrypt)", kLinkReceiveFailed},
    .receive_timeout = {"Timeout Waiting for Verifiable Packet from Host (ReceiveAndDecrypt)",
                        kLinkReceiveTimeout},
    .end_of_session = {"Host Signaled End of Session. (ReceiveAndDecrypt)", kKeepErrorCode},
    .renegotiate_failed = {"Error occured during Renegotiate attempt requested by Host.",
                           kKeepErrorCode},
    .host_settings = "Processor.PrimaryHost or Processor.SecondaryHost",
    // The host speaks only after a request, so nothing that followed the handshake is kept.
    .keep_handshake_extra = false,
};

}  // namespace

HostTlsClient::HostTlsClient(SecurityCredentials& credentials)
    : TlsClientBase(credentials, kHostTexts) {}

void HostTlsClient::SetReplyBudgetForTesting(uint32_t ms) { reply_budget_for_testing = ms; }

bool HostTlsClient::Connect(const std::string& host, int port, uint32_t timeout_ms) {
  if (!OpenSession(host, port, timeout_ms)) return false;
  if (VerifySslCertificateSetting() && !VerifyServerCertificate()) {
    Disconnect();
    GetLogger().Log("VerifyServerCertificate - Failed - [%d]%s %s", GetErrorCode(),
                    GetErrorText().c_str(), GetErrorReason().c_str());
    return false;
  }
  return true;
}

bool HostTlsClient::EncryptSend(const void* data, size_t length) {
  return EncryptRecord(data, length, true);
}

TlsReceiveResult HostTlsClient::ReceiveAndDecrypt(uint32_t timeout_ms, size_t& appended) {
  return DecryptInto(received_, timeout_ms, appended);
}

bool HostTlsClient::BuildRequest(const std::string& message) {
  static const char kHeader[kLinkHeaderSize] = {'X', 'X', 0, 0, 'R', 'H', 0,   2,   ' ', 0, 0,
                                                0,   0,   0, 0, 2,   '2', '4', '4', '8', 0, 0,
                                                0,   0,   0, 0, 0,   0,   0,   0,   0,   0};
  // The two 'X' bytes hold the place of the length, which EncryptSend writes into the record only,
  // so pending_request_ keeps them. The length counts the header too: a 500-byte message makes 532
  // bytes, sent as 2 and 20 (2 * 256 + 20).
  pending_request_.assign(kHeader, kLinkHeaderSize);
  pending_request_ += message;
  return true;
}

bool HostTlsClient::Exchange() {
  payload_.clear();
  request_sent_ = false;
  if (!EncryptSend(pending_request_.data(), pending_request_.size())) return false;
  // From here until a reply is accepted the flag stays set, so after a failed receive the caller
  // can tell that the host may have the request.
  request_sent_ = true;
  // A complete reply of just the 32 header bytes has no payload, so it fails here too.
  if (ReceiveResponse(ReplyBudgetMs()) <= 0 || !LinkReplyPayload(received_, payload_)) {
    return false;
  }
  request_sent_ = false;
  return true;
}

int HostTlsClient::ReceiveResponse(uint32_t budget_ms) {
  received_.clear();
  uint32_t mark = platform::TickCount();
  uint32_t remaining = budget_ms;
  while (remaining > 0) {
    size_t appended = 0;
    switch (ReceiveAndDecrypt(remaining, appended)) {
      case TlsReceiveResult::kData: {
        // Judged before the budget is reduced, so a reply whose last record used up the time still
        // counts.
        bool complete = IsResponseComplete();
        uint32_t elapsed = platform::TicksSince(mark);
        // Each pass takes off only its own time, as mark is reset below: of 35000 ms, a record
        // after 10000 leaves 25000 for the next.
        remaining = elapsed >= remaining ? 0 : remaining - elapsed;
        mark = platform::TickCount();
        if (complete) return static_cast<int>(received_.size());
        break;
      }
      case TlsReceiveResult::kTimeout:
        return 0;
      case TlsReceiveResult::kEndOfSession:
        // A reply cut short by the end of the session is not a reply.
        return appended > 0 && IsResponseComplete() ? static_cast<int>(received_.size()) : 0;
      default:
        return -1;
    }
  }
  // The budget ran out between two records before the reply was complete.
  SetError(kLinkReceiveTimeout,
           "Timeout Waiting for Verifiable Packet from Host (ReceiveAndDecrypt)");
  return 0;
}

bool HostTlsClient::IsResponseComplete() const { return IsLinkReplyComplete(received_); }

bool IsLinkReplyComplete(const std::string& received) {
  if (received.size() <= 1) return false;
  // The casts to uint8_t keep bytes from 128 up positive where char is signed. Bytes 2 and 20
  // announce 532, header included; a longer buffer is as incomplete as a shorter one.
  size_t announced = static_cast<size_t>(static_cast<uint8_t>(received[0])) * 256 +
                     static_cast<uint8_t>(received[1]);
  return received.size() == announced;
}

bool LinkReplyPayload(const std::string& received, std::string& payload) {
  if (received.size() <= kLinkHeaderSize) return false;
  // The payload is written only on success. A 532-byte reply gives 500 bytes, and turning zeros
  // into blanks keeps that length.
  payload = received.substr(kLinkHeaderSize);
  std::replace(payload.begin(), payload.end(), '\0', ' ');
  return true;
}

}  // namespace qvx

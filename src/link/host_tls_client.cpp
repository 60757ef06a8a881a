#include "link/host_tls_client.h"

#include <atomic>
#include <cstring>
#include <new>

#include "link/certificate_check.h"
#include "platform/tick.h"
#include "shared/logger.h"
#include "shared/merchant_parameters.h"
#include "shared/settings.h"
#include "shared/settings_store.h"

namespace qvx {
namespace {

constexpr size_t kReceiveBufferSize = 65536;

std::atomic<uint32_t> reply_budget_for_testing{0};

uint32_t ReplyBudgetMs() {
  uint32_t budget = reply_budget_for_testing.load();
  return budget != 0 ? budget : kReplyBudgetMs;
}

bool IsFailure(SecurityStatus status) { return status < 0; }

bool VerifySslCertificateSetting() {
  return GetSettingsStore().GetParameters().GetParams().GetValue(kParamVerifySslCertificate) == "Y";
}

// Moves the last `count` of the `length` bytes at `buffer` to its front.
void MoveExtraToFront(uint8_t* buffer, size_t length, size_t count) {
  std::memmove(buffer, buffer + length - count, count);
}

}  // namespace

HostTlsClient::HostTlsClient(SecurityCredentials& credentials) : credentials_(credentials) {}

HostTlsClient::~HostTlsClient() { Disconnect(); }

void HostTlsClient::SetReplyBudgetForTesting(uint32_t ms) { reply_budget_for_testing = ms; }

bool HostTlsClient::Connect(const std::string& host, int port, uint32_t timeout_ms) {
  if (!ConnectByName(host, port, timeout_ms)) return false;
  host_name_ = host;
  session_key_ = host + ":" + std::to_string(port);
  if (!StartHandshake()) {
    Disconnect();
    return false;
  }
  if (!SetContextSizes()) {
    SendCloseNotify();
    Disconnect();
    return false;
  }
  session_up_ = true;
  if (VerifySslCertificateSetting() && !VerifyServerCertificate()) {
    Disconnect();
    GetLogger().Log("VerifyServerCertificate - Failed - [%d]%s ", GetErrorCode(),
                    GetErrorText().c_str());
    return false;
  }
  return true;
}

bool HostTlsClient::StartHandshake() {
  HandshakeOutput output;
  SecurityStatus status = context_.Initialize(credentials_, host_name_, session_key_, output);
  if (status != SEC_I_CONTINUE_NEEDED) {
    SetError(kLinkHandshakeFailed, "InitializeSecurityContext Failed (A) - Status = %d", status);
    return false;
  }
  if (!output.token.empty() && Send(output.token.data(), output.token.size()) <= 0) {
    SetError(kLinkServerDisconnected, "Socket Error %d sending to server (A)", LastSocketError());
    return false;
  }
  // The host speaks only after a request, so nothing that followed the handshake is kept.
  std::vector<uint8_t> extra;
  return HandshakeLoop(true, extra) == SEC_E_OK;
}

SecurityStatus HostTlsClient::HandshakeLoop(bool read_first, std::vector<uint8_t>& extra) {
  extra.clear();
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  size_t buffered = 0;
  bool reading = read_first;
  SecurityStatus status = SEC_I_CONTINUE_NEEDED;
  while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE) {
    if (buffered == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
      if (reading) {
        int received =
            ReadTimed(buffer.data() + buffered, buffer.size() - buffered, kHandshakeReadMs);
        if (received < 0) {
          SetError(LastSocketError(), "Socket Error %d receiving from server", LastSocketError());
          return SEC_E_INTERNAL_ERROR;
        }
        if (received == 0) {
          SetError(kLinkServerDisconnected, "Server disconnected unexpectedly.");
          return SEC_E_INTERNAL_ERROR;
        }
        buffered += static_cast<size_t>(received);
      } else {
        reading = true;
      }
    }
    HandshakeOutput output;
    status = context_.Continue(buffer.data(), buffered, output);
    bool send_token = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
                      (IsFailure(status) && output.extended_error);
    if (send_token && !output.token.empty() &&
        Send(output.token.data(), output.token.size()) <= 0) {
      SetError(kLinkServerDisconnected, "Socket Error %d sending to Server(B)", LastSocketError());
      return SEC_E_INTERNAL_ERROR;
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
    if (status == SEC_E_OK) {
      try {
        extra.assign(buffer.begin() + static_cast<long>(buffered - output.extra),
                     buffer.begin() + static_cast<long>(buffered));
      } catch (const std::bad_alloc&) {
        SetError(kLinkOutOfMemory, "Out of memory in SSL Handshake.");
        return SEC_E_INTERNAL_ERROR;
      }
      return SEC_E_OK;
    }
    if (IsFailure(status)) {
      SetError(kLinkHandshakeFailed, "InitializeSecurityContext Failed(B) - Status = %d", status);
      return status;
    }
    if (status == SEC_I_CONTINUE_NEEDED) {
      MoveExtraToFront(buffer.data(), buffered, output.extra);
      buffered = output.extra;
    }
  }
  return status;
}

bool HostTlsClient::SetContextSizes() {
  SecurityStatus status = context_.QueryStreamSizes(sizes_);
  if (status != SEC_E_OK) {
    SetError(kLinkContextSizesFailed, "QueryContextAttributes return Error - %d(SetContextSizes)",
             status);
    return false;
  }
  try {
    io_buffer_.assign(sizes_.header + sizes_.maximum_message + sizes_.trailer, 0);
  } catch (const std::bad_alloc&) {
    SetError(kLinkOutOfMemory, "Out of Memory(SetContextSizes)");
    return false;
  }
  return true;
}

bool HostTlsClient::VerifyServerCertificate() {
  if (host_name_.empty()) {
    SetError(kLinkCertificateFailed,
             "VerifyServerCertificate Failed (A) - The target principal name is incorrect.");
    return false;
  }
  ServerCertificate certificate;
  SecurityStatus status = context_.QueryRemoteCertificate(certificate);
  if (status != SEC_E_OK) {
    SetError(kLinkCertificateFailed, "VerifyServerCertificate Failed (C) - Status = %d", status);
    return false;
  }
  CertificateChain chain;
  int32_t error = 0;
  if (!chain.Build(certificate, CurrentSettings().processor_ca_file, error)) {
    SetError(kLinkCertificateFailed, "CertGetCertificateChain Failed (D) Errod %d", error);
    return false;
  }
  int32_t policy_error = 0;
  if (!chain.VerifySslPolicy(host_name_, policy_error, error)) {
    SetError(kLinkCertificateFailed, "VerifyCertificateChain Failed (E) - Status = %d", error);
    return false;
  }
  if (policy_error != 0) {
    SetError(policy_error, "VerifyCertificateChain Failed (F) - Error = %d more: %s", policy_error,
             CertErrorText(policy_error).c_str());
    return false;
  }
  return true;
}

bool HostTlsClient::SendCloseNotify() {
  if (context_.ApplyShutdown() != SEC_E_OK) {
    SetErrorCode(kLinkShutdownTokenFailed);
    return false;
  }
  HandshakeOutput output;
  if (IsFailure(context_.Continue(nullptr, 0, output))) {
    SetErrorCode(kLinkHandshakeFailed);
    return false;
  }
  if (output.token.empty()) return true;
  // A failed send leaves the error that the caller is reporting as it was.
  LinkErrorCode code = GetErrorCode();
  std::string text = GetErrorText();
  if (Send(output.token.data(), output.token.size()) <= 0) {
    SetError(code, "%s", text.c_str());
    return false;
  }
  return true;
}

bool HostTlsClient::Disconnect() {
  if (session_up_) {
    SendCloseNotify();
    session_up_ = false;
  }
  if (context_.IsValid()) context_.Delete();
  Close();
  return true;
}

bool HostTlsClient::EncryptSend(const void* data, size_t length) {
  if (length > sizes_.maximum_message) {
    SetError(kLinkMessageTooLarge, "Message too large to Send!.");
    return false;
  }
  uint8_t* message = io_buffer_.data() + sizes_.header;
  if (length > 0) std::memcpy(message, data, length);
  if (length > 1) {
    message[0] = static_cast<uint8_t>(length >> 8);
    message[1] = static_cast<uint8_t>(length & 0xFF);
  }
  size_t record_length = 0;
  SecurityStatus status = context_.EncryptMessage(io_buffer_.data(), io_buffer_.size(),
                                                  sizes_.header, length, record_length);
  if (status != SEC_E_OK) {
    SetError(kLinkEncryptFailed, "Error 0x%x Encrypting Message.", static_cast<unsigned>(status));
    return false;
  }
  if (Send(io_buffer_.data(), record_length) <= 0) {
    SetError(kLinkSendFailed, "Socket Error %d sending to Host", LastSocketError());
    return false;
  }
  return true;
}

TlsReceiveResult HostTlsClient::ReceiveAndDecrypt(uint32_t timeout_ms, size_t& appended) {
  appended = 0;
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  size_t buffered = 0;
  SecurityStatus status = SEC_E_OK;
  for (;;) {
    if (buffered == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
      int received = ReadTimed(buffer.data() + buffered, buffer.size() - buffered, timeout_ms);
      if (received < 0) {
        SetError(kLinkReceiveFailed, "Socket Error %d reading data from Host", LastSocketError());
        return TlsReceiveResult::kSocketError;
      }
      if (received == 0 && buffered > 0) {
        SetError(kLinkReceiveFailed, "Host unexpectedly disconnected.(ReceiveAndDecrypt)");
        return TlsReceiveResult::kSocketError;
      }
      if (received == 0) {
        SetError(kLinkReceiveTimeout,
                 "Timeout Waiting for Verifiable Packet from Host (ReceiveAndDecrypt)");
        return TlsReceiveResult::kTimeout;
      }
      buffered += static_cast<size_t>(received);
    }
    DecryptOutput output;
    status = context_.DecryptMessage(buffer.data(), buffered, output);
    if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
    if (status == SEC_I_CONTEXT_EXPIRED) {
      SetError(GetErrorCode(), "Host Signaled End of Session. (ReceiveAndDecrypt)");
      return TlsReceiveResult::kEndOfSession;
    }
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
      SetError(GetErrorCode(), "Error 0x%x returned by DecryptMessage.",
               static_cast<unsigned>(status));
      return TlsReceiveResult::kDecryptFailed;
    }
    received_ += output.data;
    appended += output.data.size();
    MoveExtraToFront(buffer.data(), buffered, output.extra);
    buffered = output.extra;
    if (status == SEC_E_OK) {
      if (buffered == 0) return TlsReceiveResult::kData;
      continue;
    }
    std::vector<uint8_t> extra;
    if (HandshakeLoop(false, extra) != SEC_E_OK) {
      SetError(GetErrorCode(), "Error occured during Renegotiate attempt requested by Host.");
      return TlsReceiveResult::kRenegotiateFailed;
    }
    std::memcpy(buffer.data(), extra.data(), extra.size());
    buffered = extra.size();
  }
}

bool HostTlsClient::BuildRequest(const std::string& message) {
  static const char kHeader[kLinkHeaderSize] = {'X', 'X', 0, 0, 'R', 'H', 0,   2,   ' ', 0, 0,
                                                0,   0,   0, 0, 2,   '2', '4', '4', '8', 0, 0,
                                                0,   0,   0, 0, 0,   0,   0,   0,   0,   0};
  pending_request_.assign(kHeader, kLinkHeaderSize);
  pending_request_ += message;
  return true;
}

bool HostTlsClient::Exchange() {
  payload_.clear();
  request_sent_ = false;
  if (!EncryptSend(pending_request_.data(), pending_request_.size())) return false;
  request_sent_ = true;
  if (ReceiveResponse(ReplyBudgetMs()) <= 0) return false;
  for (char& byte : received_) {
    if (byte == '\0') byte = ' ';
  }
  if (received_.size() <= kLinkHeaderSize) return false;
  payload_ = received_.substr(kLinkHeaderSize);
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
        bool complete = IsResponseComplete();
        uint32_t elapsed = platform::TicksSince(mark);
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

bool HostTlsClient::IsResponseComplete() const {
  if (received_.size() <= 1) return false;
  size_t announced = static_cast<size_t>(static_cast<uint8_t>(received_[0])) * 256 +
                     static_cast<uint8_t>(received_[1]);
  return received_.size() == announced;
}

}  // namespace qvx

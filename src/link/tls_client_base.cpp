/*
 * Runs the client side of a TLS session over the socket of the base class. OpenSession connects,
 * shakes hands and sizes the I/O buffer; after that EncryptRecord and DecryptInto carry the data,
 * and Disconnect ends the session. The certificate is checked only by VerifyServerCertificate, a
 * separate call that OpenSession does not make. Both the first handshake and a renegotiation go
 * through HandshakeLoop, and most failures are reported through Fail with the client's own texts.
 * Bytes read past the end of a handshake can wait in handshake_extra_ for the first DecryptInto.
 */
#include "link/tls_client_base.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "link/certificate_check.h"
#include "shared/settings.h"

namespace qvx {
namespace {

constexpr size_t kReceiveBufferSize = 65536;

// Error statuses are negative, while informational ones such as SEC_I_CONTINUE_NEEDED are positive
// and do not count as failures. SEC_E_INCOMPLETE_MESSAGE is negative too, so callers that can go
// on after it must test for it first.
bool IsFailure(SecurityStatus status) { return status < 0; }

// Moves the last `count` of the `length` bytes at `buffer` to its front.
void MoveExtraToFront(uint8_t* buffer, size_t length, size_t count) {
  // The ranges may overlap, hence memmove: with length 100 and count 60, bytes 40 to 99 move to 0
  // to 59.
  std::memmove(buffer, buffer + length - count, count);
}

// For a certificate that no trusted CA issued, or that names another host: the trust store that
// the chain was checked against and the setting to change. Empty for the other policy errors.
std::string TrustAdvice(int32_t policy_error, const std::string& ca_file, const std::string& host,
                        const char* host_settings) {
  const std::string store =
      ca_file.empty()
          ? "the system's trust store alone (Processor.CaFile is empty)"
          : "the system's trust store and the CA file " + ca_file + " (Processor.CaFile)";
  switch (policy_error) {
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      if (ca_file.empty()) {
        return "it was checked against " + store +
               ", which does not hold the CA that issued it: name a file that holds that CA's "
               "certificate in Processor.CaFile";
      }
      return "it was checked against " + store +
             ", and neither holds the CA that issued it: add that CA's certificate to " + ca_file +
             ", or name a file that holds it in Processor.CaFile";
    case CERT_E_CN_NO_MATCH:
      return "it is trusted through " + store + ", but does not name the host " + host + ": set " +
             host_settings + " to a name that it holds";
    default:
      return "";
  }
}

}  // namespace

TlsClientBase::TlsClientBase(SecurityCredentials& credentials, const TlsClientTexts& texts)
    : credentials_(credentials), texts_(texts) {}

// Runs before the base destructor, while the context and the socket still exist, so the close
// notification can still be sent.
TlsClientBase::~TlsClientBase() { Disconnect(); }

// A text without a placeholder ignores the value. The two marker codes are replaced here and never
// reach GetErrorCode.
void TlsClientBase::Fail(const TlsFailure& failure, int value) {
  char text[256];
  std::snprintf(text, sizeof(text), failure.text, value);
  LinkErrorCode code = failure.code;
  if (code == kKeepErrorCode) code = GetErrorCode();
  if (code == kSocketErrorAsCode) code = LastSocketError();
  // The finished text goes through "%s" so that a percent sign in it is not taken as a format.
  // SetError also clears any earlier reason.
  SetError(code, "%s", text);
}

bool TlsClientBase::OpenSession(const std::string& host, int port, uint32_t timeout_ms) {
  if (!ConnectByName(host, port, timeout_ms)) return false;
  host_name_ = host;
  session_key_ = host + ":" + std::to_string(port);
  // session_up_ is still false here, so Disconnect deletes the context and closes the socket
  // without a close notification.
  if (!StartHandshake()) {
    Disconnect();
    return false;
  }
  if (!SetContextSizes()) {
    // The handshake is complete, so the peer is owed a notification, but Disconnect sends one only
    // when session_up_ is set; it is therefore sent here.
    SendCloseNotify();
    Disconnect();
    return false;
  }
  session_up_ = true;
  return true;
}

bool TlsClientBase::StartHandshake() {
  handshake_extra_.clear();
  HandshakeOutput output;
  SecurityStatus status = context_.Initialize(credentials_, host_name_, session_key_, output);
  // The client cannot be finished before the server has answered, so even SEC_E_OK counts as a
  // failure of this first call.
  if (status != SEC_I_CONTINUE_NEEDED) {
    Fail(texts_.first_call_refused, status);
    return false;
  }
  if (!output.token.empty() && Send(output.token.data(), output.token.size()) <= 0) {
    Fail(texts_.first_token_not_sent, LastSocketError());
    return false;
  }
  std::string extra;
  // The first token is out and the next move is the server's, so the loop starts with a read.
  if (HandshakeLoop(true, extra) != SEC_E_OK) return false;
  if (texts_.keep_handshake_extra) handshake_extra_ = std::move(extra);
  return true;
}

SecurityStatus TlsClientBase::HandshakeLoop(bool read_first, std::string& extra) {
  extra.clear();
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  size_t buffered = 0;
  bool reading = read_first;
  SecurityStatus status = SEC_I_CONTINUE_NEEDED;
  while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE) {
    // Reads only when nothing is buffered or the message is incomplete; bytes left over from the
    // previous step are processed first, since waiting for more could time out with the answer
    // already here.
    if (buffered == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
      if (reading) {
        // New bytes go behind those already held: with 300 buffered, the read lands at offset 300.
        // The time-out applies to each read, not to the whole handshake.
        int received =
            ReadTimed(buffer.data() + buffered, buffer.size() - buffered, kHandshakeReadMs);
        if (received < 0) {
          Fail(texts_.handshake_read_failed, LastSocketError());
          return SEC_E_INTERNAL_ERROR;
        }
        if (received == 0) {
          Fail(texts_.handshake_server_gone);
          return SEC_E_INTERNAL_ERROR;
        }
        buffered += static_cast<size_t>(received);
      } else {
        // Without read_first, the first step runs on no input so that the client produces the
        // opening token; later steps read.
        reading = true;
      }
    }
    HandshakeOutput output;
    status = context_.Continue(buffer.data(), buffered, output);
    // A failed step may still yield a token that tells the peer why, so it is sent before the
    // failure is reported.
    bool send_token = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
                      (IsFailure(status) && output.extended_error);
    if (send_token && !output.token.empty() &&
        Send(output.token.data(), output.token.size()) <= 0) {
      Fail(texts_.token_not_sent, LastSocketError());
      return SEC_E_INTERNAL_ERROR;
    }
    // Keeps the buffer as it is and reads more. This test must precede IsFailure, which would end
    // the handshake.
    if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
    if (status == SEC_E_OK) {
      try {
        // The extra bytes are the last ones in the buffer: with 500 buffered and 40 extra, they
        // start at offset 460.
        extra.assign(reinterpret_cast<const char*>(buffer.data()) + buffered - output.extra,
                     output.extra);
      } catch (const std::bad_alloc&) {
        Fail(texts_.handshake_out_of_memory);
        return SEC_E_INTERNAL_ERROR;
      }
      return SEC_E_OK;
    }
    if (IsFailure(status)) {
      Fail(texts_.handshake_call_refused, status);
      return status;
    }
    if (status == SEC_I_CONTINUE_NEEDED) {
      MoveExtraToFront(buffer.data(), buffered, output.extra);
      buffered = output.extra;
    }
  }
  return status;
}

bool TlsClientBase::SetContextSizes() {
  SecurityStatus status = context_.QueryStreamSizes(sizes_);
  if (status != SEC_E_OK) {
    Fail(texts_.sizes_unavailable, status);
    return false;
  }
  // The sum is formed in size_t: a header of 5, a message of 16384 and a trailer of 48 need 16437
  // bytes. The buffer only grows, so a later session with smaller sizes reuses it.
  const size_t needed = size_t{sizes_.header} + sizes_.maximum_message + sizes_.trailer;
  if (io_buffer_.size() >= needed) return true;
  try {
    io_buffer_.assign(needed, 0);
  } catch (const std::bad_alloc&) {
    io_buffer_.clear();
    Fail(texts_.sizes_out_of_memory);
    return false;
  }
  return true;
}

bool TlsClientBase::VerifyServerCertificate() {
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
  // One copy serves both the chain and the advice, so the operator is told of the file that was
  // really used.
  const std::string ca_file = CurrentSettings().processor_ca_file;
  if (!chain.Build(certificate, ca_file, error)) {
    SetError(kLinkCertificateFailed, "CertGetCertificateChain Failed (D) Errod %d", error);
    return false;
  }
  // A resumed session brings the certificates of the full handshake that began it: when they
  // passed for this name and trust store, the chain is not walked again.
  if (context_.IsResumed() && chain.PassedBefore(host_name_)) return true;
  int32_t policy_error = 0;
  // A false result means that the check itself could not be done; the verdict on the certificate
  // comes back in policy_error, with 0 for accepted.
  if (!chain.VerifySslPolicy(host_name_, policy_error, error)) {
    SetError(kLinkCertificateFailed, "VerifyCertificateChain Failed (E) - Status = %d", error);
    return false;
  }
  if (policy_error != 0) {
    SetError(policy_error, "VerifyCertificateChain Failed (F) - Error = %d more: %s", policy_error,
             CertErrorText(policy_error).c_str());
    // Must follow SetError, which clears the reason.
    SetErrorReason(TrustAdvice(policy_error, ca_file, host_name_, texts_.host_settings));
    return false;
  }
  return true;
}

bool TlsClientBase::SendCloseNotify() {
  if (context_.ApplyShutdown() != SEC_E_OK) {
    SetErrorCode(kLinkShutdownTokenFailed);
    return false;
  }
  HandshakeOutput output;
  // After ApplyShutdown, a step without input yields the notification as its token.
  if (IsFailure(context_.Continue(nullptr, 0, output))) {
    SetErrorCode(kLinkHandshakeFailed);
    return false;
  }
  if (output.token.empty()) return true;
  // A failed send leaves the error that the caller is reporting as it was.
  LinkErrorCode code = GetErrorCode();
  std::string text = GetErrorText();
  std::string reason = GetErrorReason();
  if (Send(output.token.data(), output.token.size()) <= 0) {
    SetError(code, "%s", text.c_str());
    SetErrorReason(reason);
    return false;
  }
  return true;
}

bool TlsClientBase::Disconnect() {
  if (session_up_) {
    SendCloseNotify();
    session_up_ = false;
  }
  // The context goes only after the notification, which is made from it, and the socket closes
  // last.
  if (context_.IsValid()) context_.Delete();
  Close();
  return true;
}

bool TlsClientBase::EncryptRecord(const void* data, size_t length, bool stamp_length) {
  if (length > sizes_.maximum_message) {
    SetError(kLinkMessageTooLarge, "Message too large to Send!.");
    return false;
  }
  // The plaintext is placed behind room for the header, since the record is encrypted in place and
  // sent from the start of the buffer.
  uint8_t* message = io_buffer_.data() + sizes_.header;
  if (length > 0) std::memcpy(message, data, length);
  // Overwrites the first two bytes of the message, so the caller must reserve them and count them
  // in the length: 300 becomes 0x01 0x2C.
  if (stamp_length && length > 1) {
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

TlsReceiveResult TlsClientBase::DecryptInto(std::string& text, uint32_t timeout_ms,
                                            size_t& appended) {
  appended = 0;
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  // Starts with the bytes held from the handshake, which may already contain whole records; they
  // are used once.
  size_t buffered = std::min(handshake_extra_.size(), buffer.size());
  std::memcpy(buffer.data(), handshake_extra_.data(), buffered);
  handshake_extra_.clear();
  SecurityStatus status = SEC_E_OK;
  for (;;) {
    if (buffered == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
      // The time-out starts anew with each read, so a call that needs several can last longer.
      int received = ReadTimed(buffer.data() + buffered, buffer.size() - buffered, timeout_ms);
      if (received < 0) {
        Fail(texts_.receive_failed, LastSocketError());
        return TlsReceiveResult::kSocketError;
      }
      if (received == 0 && buffered > 0) {
        Fail(texts_.receive_peer_gone);
        return TlsReceiveResult::kSocketError;
      }
      if (received == 0) {
        Fail(texts_.receive_timeout);
        return TlsReceiveResult::kTimeout;
      }
      buffered += static_cast<size_t>(received);
    }
    DecryptOutput output;
    status = context_.DecryptMessage(buffer.data(), buffered, output);
    if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
    // Plaintext of records decrypted earlier in this call stays in the text and is counted in
    // appended, here and on the failure paths.
    if (status == SEC_I_CONTEXT_EXPIRED) {
      Fail(texts_.end_of_session);
      return TlsReceiveResult::kEndOfSession;
    }
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
      SetError(GetErrorCode(), "Error 0x%x returned by DecryptMessage.",
               static_cast<unsigned>(status));
      return TlsReceiveResult::kDecryptFailed;
    }
    text += output.data;
    appended += output.data.size();
    MoveExtraToFront(buffer.data(), buffered, output.extra);
    buffered = output.extra;
    if (status == SEC_E_OK) {
      // Returns only once the buffer is empty: of 900 bytes holding records of 400 and 500, the
      // first pass leaves 500 and the second none. A record without plaintext gives kData with
      // nothing appended.
      if (buffered == 0) return TlsReceiveResult::kData;
      continue;
    }
    std::string extra;
    // The client opens the new handshake, so the loop begins with a step instead of a read.
    if (HandshakeLoop(false, extra) != SEC_E_OK) {
      Fail(texts_.renegotiate_failed);
      return TlsReceiveResult::kRenegotiateFailed;
    }
    // Always fits, because HandshakeLoop takes these bytes from a buffer of the same size.
    std::memcpy(buffer.data(), extra.data(), extra.size());
    buffered = extra.size();
  }
}

}  // namespace qvx

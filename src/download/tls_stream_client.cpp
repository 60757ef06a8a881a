/*
 * Supplies the shared TLS client with the deployment link's error texts and adds a certificate
 * check to the connect. Connect goes through OpenSession first and VerifyServerCertificate second,
 * and reports success only when both pass. After that, EncryptSend and ReceiveAndDecrypt hand the
 * caller's bytes to the record functions of TlsClientBase, which also holds the state of the
 * connection.
 */
#include "download/tls_stream_client.h"

namespace qvx {
namespace {

// The deployment link's texts speak of the server; only sending and the certificate check set
// codes, every other failure keeps the code it found.
constexpr TlsClientTexts kStreamTexts = {
    .first_call_refused = {"InitializeSecurityContext Failed - Status = %d", kKeepErrorCode},
    .first_token_not_sent = {"Socket Error %d sending to server", kKeepErrorCode},
    .handshake_read_failed = {"Socket Error %d receiving from server", kKeepErrorCode},
    .handshake_server_gone = {"Server disconnected unexpectedly.", kKeepErrorCode},
    .token_not_sent = {"Socket Error %d sending to server(2)", kKeepErrorCode},
    .handshake_call_refused = {"InitializeSecurityContext Failed(2) - Status = %d", kKeepErrorCode},
    .handshake_out_of_memory = {"Out of memory in SSL Handshake.", kKeepErrorCode},
    .sizes_unavailable = {"QueryContextAttributes return Error - %d(SetContextSizes)",
                          kKeepErrorCode},
    .sizes_out_of_memory = {"Out of Memory(SetContextSizes)", kKeepErrorCode},
    .receive_failed = {"Socket Error %d reading data from server", kKeepErrorCode},
    .receive_peer_gone = {"Server unexpectedly disconnected.(ReceiveAndDecrypt)", kKeepErrorCode},
    .receive_timeout = {"Timeout Waiting for Verifiable Packet from server  (ReceiveAndDecrypt)",
                        kKeepErrorCode},
    .end_of_session = {"Server Signaled End of Session. (ReceiveAndDecrypt)", kKeepErrorCode},
    .renegotiate_failed = {"Error occured during Renegotiate attempt requested by server.",
                           kKeepErrorCode},
    .host_settings = "Deployment.PrimaryHost or Deployment.SecondaryHost",
    .keep_handshake_extra = true,
};

}  // namespace

TlsStreamClient::TlsStreamClient(SecurityCredentials& credentials)
    : TlsClientBase(credentials, kStreamTexts) {}

bool TlsStreamClient::Connect(const std::string& host, int port, uint32_t timeout_ms) {
  // A failure here keeps the error as OpenSession left it; only the certificate step below adds
  // the endpoint.
  if (!OpenSession(host, port, timeout_ms)) return false;
  if (!VerifyServerCertificate()) {
    // The session is already open when the certificate is refused, so it has to be closed here.
    // The code, text and reason are read afterwards, so Disconnect must leave them in place.
    Disconnect();
    // The deployment's texts carry the endpoint and the reason, as the processor link's start
    // test does.
    if (const std::string reason = GetErrorReason(); !reason.empty()) {
      // Text T and reason R for host h and port 9000 become "T Host h:9000: R"; the code is passed
      // through unchanged.
      SetError(GetErrorCode(), "%s Host %s:%d: %s", GetErrorText().c_str(), host.c_str(), port,
               reason.c_str());
    }
    return false;
  }
  return true;
}

bool TlsStreamClient::EncryptSend(const void* data, size_t length) {
  return EncryptRecord(data, length, false);
}

TlsReceiveResult TlsStreamClient::ReceiveAndDecrypt(size_t& appended, std::string& text,
                                                    uint32_t timeout_ms) {
  return DecryptInto(text, timeout_ms, appended);
}

}  // namespace qvx

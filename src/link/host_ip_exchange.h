// HostIpExchange: one host message and its reply over a connected HostTlsClient. It fills the
// placeholders of the IP link into the message, sends it behind the link header, waits for the
// framed reply within the reply budget and closes the connection. A new exchange is made for
// every transaction; one thread uses it.
#pragma once

#include <string>

#include "engine/transaction.h"
#include "link/host_tls_client.h"

namespace qvx {

struct HostIpResult {
  std::string response_text;  // the reply's payload
  LinkErrorCode error_code = -1;
  std::string error_text;
};

class HostIpExchange {
 public:
  HostIpExchange() = default;
  virtual ~HostIpExchange() = default;
  HostIpExchange(const HostIpExchange&) = delete;
  HostIpExchange& operator=(const HostIpExchange&) = delete;

  // Sends `transaction`'s HostRequest and receives the reply; `client` is disconnected
  // afterwards in either case. The record is only read.
  bool Exchange(HostTlsClient& client, const Transaction& transaction);
  HostIpResult GetResult() const { return result_; }

 private:
  HostIpResult result_;
};

// `message` with every "dial" replaced by "0000", then every "dIAl" by "0070".
std::string FillIpPlaceholders(std::string message);

}  // namespace qvx

/*
 * Runs one request and reply over a connected client, filling the dial placeholders with their IP
 * values in a copy, so the record's own request keeps them.
 */
#include "link/host_ip_exchange.h"

#include "engine/host_fields.h"
#include "shared/text_helpers.h"

namespace qvx {

std::string FillIpPlaceholders(std::string message) {
  ReplaceAll(message, kHostDialPlaceholder, "0000");
  ReplaceAll(message, kHostReversalDialPlaceholder, "0070");
  return message;
}

bool HostIpExchange::Exchange(HostTlsClient& client, const Transaction& transaction) {
  client.BuildRequest(FillIpPlaceholders(transaction.HostResult.HostRequest));
  bool exchanged = client.Exchange();
  if (exchanged) {
    result_.response_text = client.GetPayload();
  } else {
    result_ = HostIpResult{"", client.GetErrorCode(), client.GetErrorText()};
  }
  // The payload or error is copied out first; the connection serves one exchange only.
  client.Disconnect();
  return exchanged;
}

}  // namespace qvx

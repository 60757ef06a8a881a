// The processor's reply over IP as its TLS records arrive: the records are put together until
// the reply is as long as it announces, and a complete reply's payload is parsed as the answer to
// a sale. The input is the records' plaintexts, each a length byte and that many bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/transaction.h"
#include "fuzz/fuzz_support.h"
#include "link/host_tls_client.h"
#include "shared/constants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvx;
  std::string received;
  bool complete = false;
  for (size_t at = 0; at < size && !complete;) {
    const size_t length = data[at];
    received += fuzz::Text(data + at + 1, std::min(length, size - at - 1));
    at += 1 + length;
    complete = IsLinkReplyComplete(received);
  }
  std::string payload;
  if (!complete || !LinkReplyPayload(received, payload)) return 0;
  fuzz::Check(payload.size() == received.size() - kLinkHeaderSize &&
                  payload.find('\0') == std::string::npos,
              "the payload is the reply after its header, without zero bytes");
  Transaction sale;
  sale.Status = RequestStatus::kValid;
  sale.Type = TransactionType::kSale;
  sale.TStream = kKeyTransaction;
  sale.HostResult.HostReply = payload;
  sale.ParseHostResponse();
  fuzz::Check(!sale.GetResponse().empty(), "a complete reply gives the terminal an answer");
  fuzz::SettleLog();
  return 0;
}

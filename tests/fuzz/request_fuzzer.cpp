// A terminal's request frame as the client session hands it to the intake (`SetRequest`): any
// frame is decoded, refused or taken, and a refused one is answered. The crypto service runs, so
// a frame with a key span reaches the import of its session key blob.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/transaction.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvx::fuzz::StartCryptoService();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvx;
  // The session hands the frame on as text: a zero byte ends it.
  const std::string frame = fuzz::Text(data, size).c_str();
  Transaction transaction;
  transaction.SetRequest(frame);
  transaction.Requester = "127.0.0.1:0005";
  if (transaction.Status == RequestStatus::kError) {
    fuzz::Check(!transaction.BuildErrorResponse().empty(), "a refused request is answered");
  }
  fuzz::SettleLog();
  return 0;
}

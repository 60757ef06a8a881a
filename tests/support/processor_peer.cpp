/*
 * Turns the log of the processor host peer into typed records. ReceivedLog converts the whole log
 * on each call, and WaitForReceived repeats that until enough lines are there.
 */
#include "support/processor_peer.h"

#include "support/hex.h"
#include "support/wait_until.h"

namespace qvx::testing {

ProcessorPeer::ProcessorPeer(const std::string& folder)
    : process_("tests/peers/processor_host.py", folder) {}

std::vector<ProcessorPeer::Received> ProcessorPeer::ReceivedLog() const {
  std::vector<Received> log;
  for (const PeerLogEntry& line : process_.LogEntries()) {
    Received entry;
    // A field missing from the line reads as empty text, so its flag becomes false.
    entry.request = line.kind == "request";
    entry.resumed = line.Field("reused") == "1";
    entry.length_ok = line.Field("length_ok") == "1";
    entry.notified = line.Field("notified") == "1";
    entry.header = FromHex(line.Field("header"));
    entry.message = FromHex(line.Field("message"));
    entry.step = line.Field("step");
    log.push_back(entry);
  }
  return log;
}

std::vector<ProcessorPeer::Received> ProcessorPeer::WaitForReceived(size_t count) const {
  std::vector<Received> log;
  WaitUntil([&] {
    log = ReceivedLog();
    return log.size() >= count;
  });
  // After a timeout this holds fewer than `count` entries, so callers check the size before
  // indexing.
  return log;
}

}  // namespace qvx::testing

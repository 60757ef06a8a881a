#include "support/processor_peer.h"

#include <sstream>

#include "support/hex.h"
#include "support/wait_until.h"

namespace qvx::testing {

ProcessorPeer::ProcessorPeer(const std::string& folder)
    : process_("tests/peers/processor_host.py", folder) {}

std::vector<ProcessorPeer::Received> ProcessorPeer::ReceivedLog() const {
  std::vector<Received> log;
  for (const std::string& line : process_.LogLines()) {
    std::istringstream words(line);
    std::string word;
    Received entry;
    words >> word;
    entry.request = word == "request";
    while (words >> word) {
      size_t equals = word.find('=');
      std::string key = word.substr(0, equals);
      std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
      if (key == "reused") entry.resumed = value == "1";
      if (key == "length_ok") entry.length_ok = value == "1";
      if (key == "notified") entry.notified = value == "1";
      if (key == "header") entry.header = FromHex(value);
      if (key == "message") entry.message = FromHex(value);
    }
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
  return log;
}

}  // namespace qvx::testing

#include "support/dial_peer.h"

#include <sstream>

#include "support/hex.h"
#include "support/modem_line_device.h"
#include "support/wait_until.h"

namespace qvx::testing {

DialPeer::DialPeer(const std::string& folder)
    : process_("tests/peers/dial_host.py", folder), saved_settings_(CurrentSettings()) {
  PointComPort();
}

void DialPeer::PointComPort() {
  Settings settings = CurrentSettings();
  settings.dial_device_pattern = process_.folder() + "/ttyS%d";
  InstallSettings(settings);
  UseModemLineDevice(process_.folder() + "/lines.sock");
}

DialPeer::~DialPeer() {
  UseModemLineDevice("");
  InstallSettings(saved_settings_);
}

std::vector<DialPeer::Received> DialPeer::ReceivedLog() const {
  std::vector<Received> log;
  for (const std::string& line : process_.LogLines()) {
    std::istringstream words(line);
    Received entry;
    words >> entry.kind;
    std::string word;
    while (words >> word) {
      size_t equals = word.find('=');
      if (equals == std::string::npos) {
        entry.detail = word;
        continue;
      }
      std::string key = word.substr(0, equals);
      std::string value = word.substr(equals + 1);
      if (key == "text" || key == "message") entry.message = FromHex(value);
      if (key == "lrc_ok") entry.lrc_ok = value == "1";
    }
    log.push_back(entry);
  }
  return log;
}

std::vector<DialPeer::Received> DialPeer::WaitFor(const std::string& kind, size_t count) const {
  return WaitForKind([this] { return ReceivedLog(); }, kind, count);
}

}  // namespace qvx::testing

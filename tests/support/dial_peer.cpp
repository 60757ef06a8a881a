/*
 * Redirects the dial backup to a peer process for the life of the object. The constructor saves
 * the settings and then points the device pattern and the modem line device into the peer's
 * folder; the destructor undoes both.
 */
#include "support/dial_peer.h"

#include "support/hex.h"
#include "support/modem_line_device.h"
#include "support/wait_until.h"

namespace qvx::testing {

DialPeer::DialPeer(const std::string& folder)
    : process_("tests/peers/dial_host.py", folder), saved_settings_(CurrentSettings()) {
  PointComPort();
}

void DialPeer::PointComPort() {
  // Starts from the current settings, not the saved ones, so a repeated call keeps what the test
  // has changed since.
  Settings settings = CurrentSettings();
  settings.dial_device_pattern = process_.folder() + "/ttyS%d";
  InstallSettings(settings);
  UseModemLineDevice(process_.folder() + "/lines.sock");
}

DialPeer::~DialPeer() {
  // This body runs before the members are destroyed, so the redirection ends while process_ still
  // exists.
  UseModemLineDevice("");
  InstallSettings(saved_settings_);
}

std::vector<DialPeer::Received> DialPeer::ReceivedLog() const {
  std::vector<Received> log;
  for (const PeerLogEntry& line : process_.LogEntries()) {
    Received entry;
    entry.kind = line.kind;
    if (!line.words.empty()) entry.detail = line.words.back();
    // A frame carries its bytes in the field "message", the other kinds in "text".
    entry.message = FromHex(line.Field(line.kind == "frame" ? "message" : "text"));
    entry.lrc_ok = line.Field("lrc_ok") == "1";
    log.push_back(entry);
  }
  return log;
}

std::vector<DialPeer::Received> DialPeer::WaitFor(const std::string& kind, size_t count) const {
  return WaitForKind([this] { return ReceivedLog(); }, kind, count);
}

}  // namespace qvx::testing

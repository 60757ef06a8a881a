// The installation settings file (INI) and the process-wide copy of its values. The file is read
// whole before anything uses it; a malformed file is refused with its path, line and key, and
// nothing of it is used. Thread-safe: readers get copies.
#pragma once

#include <string>
#include <vector>

namespace qvx {

struct Settings {
  int client_port = 9000;
  std::string processor_primary_host;
  int processor_primary_port = 54411;
  std::string processor_secondary_host;
  int processor_secondary_port = 54411;
  std::string processor_ca_file;
  std::string deployment_primary_host;
  std::string deployment_secondary_host;
  int deployment_port = 443;
  std::string deployment_device_id;
  std::string deployment_machine_id;
  std::string dial_device_pattern = "/dev/ttyS%d";
  std::string default_phone_number;
  std::string parameter_file;
  std::string key_store;
  std::string key_material_file;
  // Reversal attempts that may be with the processor link at once.
  int reversal_max_in_flight = 16;
};

// The built-in values, with the paths under $XDG_CONFIG_HOME and $XDG_DATA_HOME.
Settings DefaultSettings();
// $XDG_CONFIG_HOME/Quintor Applications/QVXVellmarkIP_Host.ini
std::string DefaultSettingsPath();

// Reads `path` over the defaults into `out`. Only the default path may be missing, which
// leaves the defaults and succeeds; any other missing or unreadable file is refused, and so is a
// file that others could change (FileTrustProblem). On failure `out` is untouched and `error`
// names the file and the reason, or the line and the key.
bool LoadSettingsFile(const std::string& path, Settings& out, std::string& error);

// The keys a settings file may set, as "Section.Key", in alphabetical order.
std::vector<std::string> SettingsKeys();

// What --help says of one key: its value when the file does not set it, and what it means.
struct SettingHelp {
  std::string key;
  std::string default_value;
  std::string meaning;
};
// Every key of SettingsKeys, in the same order, from the table that reads the file.
std::vector<SettingHelp> SettingsHelp();

// The device path of COM port `port`: Dial.DevicePattern with its %d replaced by port - 1 (and
// each %% by %).
std::string DialDevicePath(const Settings& settings, int port);

// The settings the process runs on (the defaults until InstallSettings).
Settings CurrentSettings();
void InstallSettings(const Settings& settings);

}  // namespace qvx

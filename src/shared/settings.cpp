/*
 * Turns an ini file into a checked Settings value and holds the one set that the process shares.
 * Keys() is the central table: ParseSettings looks up each entry there to check and store it, and
 * the help and key list are produced from the same rules. LoadSettingsFile starts from
 * DefaultSettings, lays the file over it and hands back the result without making it current; the
 * caller does that with InstallSettings. CurrentSettings gives the defaults until then. Only the
 * shared set needs the lock, since parsing works on the caller's own values.
 */
#include "shared/settings.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "platform/ini_reader.h"
#include "platform/mutex.h"
#include "platform/whole_file.h"
#include "shared/file_trust.h"
#include "shared/unreadable_file.h"

namespace qvx {
namespace {

// Placeholder names of the vendor endpoints; installations set the real ones in the file.
constexpr const char* kDefaultGateway = "gateway.vellmark.example";
constexpr const char* kDefaultDeploymentPrimary = "deploy1.quintor.example";
constexpr const char* kDefaultDeploymentSecondary = "deploy2.quintor.example";
constexpr const char* kDefaultPhoneNumber = "18005550199";
constexpr const char* kAppFolder = "Quintor Applications";

// A relative value of the variable is ignored, as the XDG base directory rules ask, and the folder
// under HOME is used. With HOME unset the result starts at the root, for example "/.config".
std::string XdgDir(const char* variable, const char* fallback_under_home) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/" + fallback_under_home;
}

std::string ConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config") + "/" + kAppFolder; }
std::string DataDir() { return XdgDir("XDG_DATA_HOME", ".local/share") + "/" + kAppFolder; }

constexpr int kMaxPort = 65535;
constexpr int kMaxReversalsInFlight = 1000;

// The whole text must be the number: from_chars skips no blanks and takes no plus sign, and the
// end test refuses "80x". Empty and overflowing texts come back as an error code. number is
// written only on success, so a refused value leaves the setting as it was.
bool ParseNumber(const std::string& text, int min, int max, int& number) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return false;
  }
  number = value;
  return true;
}

bool IsDigits(const std::string& text, size_t min, size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The pattern is a printf format: exactly one %d and nothing else that printf would expand.
bool IsDevicePattern(const std::string& text) {
  // Walks the text pair by pair so that "%%" is consumed as one literal percent sign.
  // "/dev/ttyS%d" counts one conversion and passes; "%%d" counts none and fails; "%5d" and a
  // percent sign at the end are refused at once.
  int conversions = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 1 < text.size() && text[i + 1] == '%') {
      ++i;
    } else if (i + 1 < text.size() && text[i + 1] == 'd') {
      ++conversions;
      ++i;
    } else {
      return false;
    }
  }
  return conversions == 1;
}

using Setter = std::function<const char*(Settings&, const std::string&)>;

// One key of the settings file: how its value is taken into the settings, and for --help what it
// means and which value it has when the file does not set it.
struct KeyRule {
  // Gives nullptr when the value was taken, otherwise the end of a sentence that ParseSettings
  // begins with the key's name. The text is returned as a bare pointer, so it must outlive the
  // call, as a string literal does.
  Setter set;
  // Reads the default out of the settings it is given, so the help follows DefaultSettings without
  // a second copy of the values.
  std::function<std::string(const Settings&)> shown_default;
  const char* meaning;
};

// Builds the rule for one string field. The member pointer is captured by both functions, so the
// value stored and the default shown belong to the same field.
KeyRule Text(std::string Settings::*field, bool may_be_empty, const char* meaning) {
  return {[field, may_be_empty](Settings& s, const std::string& v) -> const char* {
            if (v.empty() && !may_be_empty) return "must not be empty";
            s.*field = v;
            return nullptr;
          },
          [field](const Settings& s) { return s.*field; }, meaning};
}

// An empty value of a port that may be empty leaves the port as it is.
KeyRule Port(int Settings::*field, bool may_be_empty, const char* meaning) {
  return {[field, may_be_empty](Settings& s, const std::string& v) -> const char* {
            // Accepting the empty value without storing anything works together with
            // ParseSettings, which does not count an empty value as set and then fills in the
            // primary port. Where empty is not allowed, ParseNumber refuses it.
            if (v.empty() && may_be_empty) return nullptr;
            return ParseNumber(v, 1, kMaxPort, s.*field) ? nullptr
                                                         : "must be a port number from 1 to 65535";
          },
          [field](const Settings& s) { return std::to_string(s.*field); }, meaning};
}

// A key whose default is another key's value.
KeyRule AsKey(KeyRule rule, const char* other_key) {
  // Replaces only what the help shows. The value itself is copied from the other key at the end of
  // ParseSettings, so a rule wrapped here needs its counterpart there.
  rule.shown_default = [other_key](const Settings&) { return std::string("as ") + other_key; };
  return rule;
}

const std::map<std::string, KeyRule>& Keys() {
  // Built once, on first use, and not changed afterwards, so threads may read it without a lock.
  // The map is sorted by key, which also fixes the order of SettingsKeys and SettingsHelp. A new
  // setting needs an entry here, or the parser refuses it as unknown.
  static const std::map<std::string, KeyRule> keys = {
      {"Client.Port",
       Port(&Settings::client_port, false, "TCP port that the point-of-sale terminals connect to")},
      {"Processor.PrimaryHost",
       Text(&Settings::processor_primary_host, false,
            "host name of the processor's IP gateway (the default is a placeholder)")},
      {"Processor.PrimaryPort",
       Port(&Settings::processor_primary_port, false, "port of the processor's IP gateway")},
      {"Processor.SecondaryHost",
       AsKey(
           Text(&Settings::processor_secondary_host, true,
                "second gateway, tried after a failed connection to the first; empty: as primary"),
           "Processor.PrimaryHost")},
      {"Processor.SecondaryPort", AsKey(Port(&Settings::processor_secondary_port, true,
                                             "port of the second gateway; empty: as primary"),
                                        "Processor.PrimaryPort")},
      {"Processor.CaFile",
       Text(&Settings::processor_ca_file, true,
            "CA certificates (PEM) trusted besides the system's, for the processor and deployment "
            "links")},
      {"Deployment.PrimaryHost",
       Text(&Settings::deployment_primary_host, false,
            "deployment service that the merchant parameters come from (the default is a "
            "placeholder)")},
      {"Deployment.SecondaryHost", Text(&Settings::deployment_secondary_host, true,
                                        "second deployment host, tried after a failed connection "
                                        "to the first; empty: as primary")},
      {"Deployment.Port", Port(&Settings::deployment_port, false, "port of both deployment hosts")},
      {"Deployment.DeviceId",
       Text(&Settings::deployment_device_id, true,
            "this installation's device identifier at the deployment service; a download needs "
            "it")},
      {"Deployment.MachineId",
       Text(&Settings::deployment_machine_id, true,
            "machine identifier sent to the deployment service; empty: /etc/machine-id")},
      {"Dial.DevicePattern",
       {[](Settings& s, const std::string& v) -> const char* {
          if (!IsDevicePattern(v)) return "must hold exactly one %d";
          s.dial_device_pattern = v;
          return nullptr;
        },
        [](const Settings& s) { return s.dial_device_pattern; },
        "device path of the modem's COM port n, with %d replaced by n-1"}},
      {"Parameters.DefaultPhoneNumber",
       {[](Settings& s, const std::string& v) -> const char* {
          if (!IsDigits(v, 11, 11)) return "must be 11 digits";
          s.default_phone_number = v;
          return nullptr;
        },
        [](const Settings& s) { return s.default_phone_number; },
        "default of the merchant parameter AUTHORIZATION PHONE NUMBER, 11 digits"}},
      {"Storage.ParameterFile",
       Text(&Settings::parameter_file, false,
            "the merchant parameter storage (owner only; made by a download, see the README)")},
      {"Crypto.KeyStore",
       Text(&Settings::key_store, false, "folder of the key container (made at the first start)")},
      {"Crypto.KeyMaterialFile", Text(&Settings::key_material_file, false,
                                      "the key material file (owner only; format in the README)")},
      {"Reversal.MaxInFlight",
       {[](Settings& s, const std::string& v) -> const char* {
          return ParseNumber(v, 1, kMaxReversalsInFlight, s.reversal_max_in_flight)
                     ? nullptr
                     : "must be a number from 1 to 1000";
        },
        [](const Settings& s) { return std::to_string(s.reversal_max_in_flight); },
        "reversal attempts with the processor at once, each holding a thread and a connection; "
        "the others wait their turn in order"}},
  };
  return keys;
}

// Reads the settings in `text` over `settings`; `problem` names the line and the key on failure.
bool ParseSettings(const std::string& text, Settings& settings, std::string& problem) {
  // Holds the keys that were given a non-empty value. The fallbacks below need it because the
  // settings already contain defaults, and a field alone does not tell a default from a value in
  // the file.
  std::set<std::string> seen;
  platform::IniHandlers handlers;
  handlers.on_entry = [&](const std::string& section, const std::string& name,
                          const std::string& value) -> std::string {
    std::string key = section + "." + name;
    auto it = Keys().find(key);
    if (it == Keys().end()) return "key " + key + " is not a known setting";
    // The setter writes straight into settings, so a failure further down the text leaves the
    // earlier entries applied. The caller therefore passes a scratch copy.
    if (const char* refused = it->second.set(settings, value)) {
      return "key " + key + " " + refused;
    }
    if (!value.empty()) seen.insert(key);
    return "";
  };
  if (!platform::ParseIni(text, handlers, problem)) return false;
  // A second endpoint that is absent or empty is the first one again.
  if (seen.count("Processor.SecondaryHost") == 0) {
    settings.processor_secondary_host = settings.processor_primary_host;
  }
  if (seen.count("Processor.SecondaryPort") == 0) {
    settings.processor_secondary_port = settings.processor_primary_port;
  }
  // Tests the value and not the seen set: an explicitly empty key takes the primary host, while an
  // absent key keeps the separate default from DefaultSettings.
  if (settings.deployment_secondary_host.empty()) {
    settings.deployment_secondary_host = settings.deployment_primary_host;
  }
  return true;
}

platform::Mutex current_mutex;
// Starts with the defaults, so CurrentSettings has a complete set to return even before anything
// is installed.
Settings current GUARDED_BY(current_mutex) = DefaultSettings();

}  // namespace

// Fields not assigned here keep the initial values of Settings itself. The paths are worked out
// from the environment at each call.
Settings DefaultSettings() {
  Settings s;
  s.processor_primary_host = kDefaultGateway;
  s.processor_secondary_host = kDefaultGateway;
  s.deployment_primary_host = kDefaultDeploymentPrimary;
  s.deployment_secondary_host = kDefaultDeploymentSecondary;
  s.default_phone_number = kDefaultPhoneNumber;
  s.parameter_file = ConfigDir() + "/MerchantParameters.dat";
  s.key_store = DataDir() + "/keys";
  s.key_material_file = ConfigDir() + "/keymaterial.ini";
  return s;
}

std::string DefaultSettingsPath() { return ConfigDir() + "/QVXVellmarkIP_Host.ini"; }

bool LoadSettingsFile(const std::string& path, Settings& out, std::string& error) {
  // The file names the processor and the CA that vouches for it: nobody else may change it.
  if (std::string problem = FileTrustProblem(path); !problem.empty()) {
    error = "Settings file " + path + problem;
    return false;
  }
  std::string text;
  if (int read_error = platform::ReadWholeFile(path, text)) {
    // A missing file is acceptable only at the default path, where it means that nothing has been
    // configured. A path that differs from it must exist, so a mistyped name is reported instead
    // of silently giving the defaults.
    if (read_error == ENOENT && path == DefaultSettingsPath()) {
      out = DefaultSettings();
      return true;
    }
    error = "Settings file " + path + UnreadableFileProblem(path, read_error, FileReaders::kAnyone);
    return false;
  }
  // Parsing goes into a local value, and out is assigned only after everything was accepted. On
  // failure the caller's settings are unchanged.
  Settings settings = DefaultSettings();
  std::string problem;
  if (!ParseSettings(text, settings, problem)) {
    error = "Settings file " + path + ", " + problem;
    return false;
  }
  out = settings;
  return true;
}

std::vector<std::string> SettingsKeys() {
  std::vector<std::string> keys;
  for (const auto& [key, rule] : Keys()) keys.push_back(key);
  return keys;
}

std::vector<SettingHelp> SettingsHelp() {
  // One set of defaults serves every rule, so all the values shown come from the same reading of
  // the environment.
  const Settings defaults = DefaultSettings();
  std::vector<SettingHelp> help;
  for (const auto& [key, rule] : Keys()) {
    help.push_back({key, rule.shown_default(defaults), rule.meaning});
  }
  return help;
}

// Expands the pattern by hand with the same pairs that IsDevicePattern accepts, so no text from
// the file is used as a printf format. Port 3 with "/dev/ttyS%d" gives "/dev/ttyS2", and "%%"
// becomes a single percent sign.
std::string DialDevicePath(const Settings& settings, int port) {
  const std::string& pattern = settings.dial_device_pattern;
  std::string path;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'd') {
      path += std::to_string(port - 1);
      ++i;
    } else if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '%') {
      path += '%';
      ++i;
    } else {
      path += pattern[i];
    }
  }
  return path;
}

// Returns a copy made under the lock, so the caller can read it without locking. It does not
// follow a later InstallSettings; code that needs new values must call again.
Settings CurrentSettings() {
  platform::MutexLock lock(current_mutex);
  return current;
}

// Replaces the whole set under the lock, so a reader gets either the old settings or the new ones
// and not a mixture, such as a new host with an old port.
void InstallSettings(const Settings& settings) {
  platform::MutexLock lock(current_mutex);
  current = settings;
}

}  // namespace qvx

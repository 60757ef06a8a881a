// The merchant parameter set: nineteen typed text values numbered 0 to 18, their types and checks,
// the stored text form "3;" + every value + ";" and its parse. All of these are values without a
// lock of their own: each instance belongs to one thread at a time. The live set that threads
// share is held by the SettingsStore.
#pragma once

#include <map>
#include <string>

namespace qvx {

// Numbers of the merchant parameters (ParamNumber).
enum ParamNumber : int {
  kParamNumParms = 0,
  kParamMerchantId = 1,
  kParamTerminalId = 2,
  kParamTerminalType = 3,
  kParamMerchantCategory = 4,
  kParamUsePassword = 5,
  kParamPassword = 6,
  kParamNoConnectOnStartup = 7,
  kParamVerifySslCertificate = 8,
  kParamTrayWhenMinimized = 9,
  kParamTransportMethod = 10,
  kParamModemComPort = 11,
  kParamDialPrefix = 12,
  kParamAuthorizationPhone = 13,
  kParamIpConnectTimeout = 14,
  kParamPartnerName = 15,
  kParamNumberOfLanes = 16,
  kParamLaneSpecial = 17,
  kParamLaneIds = 18,
};

// Values of TRANSPORT METHOD (TransportMethod).
enum TransportMethod : int {
  kTransportIpOnly = 0,
  kTransportIpWithDialBackup = 1,
  kTransportDialOnly = 2,
};

// Version text of the parameter set and its stored text form.
inline const std::string kParamSetVersion = "3";

// The value type of one parameter: a type code ("NS1", "YN1", "AN1", "AN2"; "INV" when built
// without arguments) with a minimum and a maximum length.
class ParamType {
 public:
  ParamType();
  ParamType(std::string type_code, int minimum, int maximum);

  const std::string& GetTypeCode() const { return type_code_; }
  int GetMinimum() const { return minimum_; }
  int GetMaximum() const { return maximum_; }
  // Set for "NS1", "AN1" and "AN2": their values' lengths are checked.
  bool HasLengthTest() const { return length_test_; }

  std::string GetDefaultValue() const;
  bool Validate(const std::string& value) const;

 private:
  std::string type_code_;
  int minimum_;
  int maximum_;
  bool length_test_;
};

// One parameter: its key text, value and type. The constructor stores the value unchecked.
class ParamEntry {
 public:
  ParamEntry() = default;
  ParamEntry(const ParamType& type, std::string name, std::string value);

  const std::string& GetName() const { return name_; }
  const std::string& GetValue() const { return value_; }
  const ParamType& GetType() const { return type_; }

  // Takes `value` when the type accepts it; otherwise keeps the old value and gives false.
  bool SetValue(const std::string& value);

 private:
  std::string name_;
  std::string value_;
  ParamType type_;
};

// The parameters of one set by number, each number at most once.
class ParamMap {
 public:
  using const_iterator = std::map<int, ParamEntry>::const_iterator;

  // The value under `number`, or an empty text when the map holds no such entry.
  std::string GetValue(int number) const;
  // The entry under `number`, or nullptr. The pointer lives until the map changes.
  const ParamEntry* Find(int number) const;
  ParamEntry* Find(int number);
  // Stores `entry` under `number`, replacing any entry there.
  void Set(int number, const ParamEntry& entry);
  void Clear() { entries_.clear(); }
  size_t Count() const { return entries_.size(); }

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  std::map<int, ParamEntry> entries_;
};

// Same numbers, and under each the same name, value, type code, lengths and length-test flag.
bool ParamMapsEqual(const ParamMap& a, const ParamMap& b);

// One merchant parameter set. A new set holds no parameters and the version "3".
class MerchantParameters {
 public:
  MerchantParameters();

  // Replaces the set with the nineteen defaults; always true. The default of AUTHORIZATION PHONE
  // NUMBER comes from the installation settings.
  bool DefineDefaults();
  // "3;" followed by the value and ';' of every parameter held, in number order.
  std::string ToString() const;
  // Defines the defaults, then takes each field of `text` that its parameter's type accepts.
  // False, with the defaults in place, when the version field is not "3".
  bool FromString(const std::string& text);

  ParamMap GetParams() const { return params_; }
  // Takes a copy of `params` unchecked; always true.
  bool SetParams(const ParamMap& params);
  std::string GetVersion() const { return version_; }

 private:
  ParamMap params_;
  std::string version_;
};

}  // namespace qvx

/*
 * Holds a numbered set of typed merchant settings and converts it to and from a
 * semicolon-separated text. A ParamType decides which values are valid and what the default is, a
 * ParamEntry ties a type to a name and value, and a ParamMap finds entries by number.
 * DefineDefaults builds the full set from one table; FromString starts from it and then overlays
 * the received values that pass validation. The numbering comes from the table's row order, which
 * ToString and FromString both depend on.
 */
#include "shared/merchant_parameters.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "shared/constants.h"
#include "shared/settings.h"
#include "shared/text_helpers.h"

namespace qvx {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetterOrDigit(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// The range includes both ends, space and 0x7F; bytes from 0x80 up fail.
bool IsAn2Byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte <= 0x7F;
}

template <typename Predicate>
bool AllOf(const std::string& value, Predicate predicate) {
  // True for an empty value, so whether emptiness is allowed rests on the length test in Validate.
  return std::all_of(value.begin(), value.end(), predicate);
}

}  // namespace

ParamType::ParamType() : ParamType("INV", 0, 0) {}

// The length test compares the member type_code_, because the parameter has been moved from by
// then.
ParamType::ParamType(std::string type_code, int minimum, int maximum)
    : type_code_(std::move(type_code)),
      minimum_(minimum),
      maximum_(maximum),
      length_test_(type_code_ == kParamTypeNs1 || type_code_ == kParamTypeAn1 ||
                   type_code_ == kParamTypeAn2) {}

std::string ParamType::GetDefaultValue() const {
  if (type_code_ == kParamTypeNs1 || type_code_ == kParamTypeAn1) {
    // At least one character even for a minimum of 0: a minimum of 2 gives "00", and 0 or 1 gives
    // "0".
    return length_test_ ? std::string(static_cast<size_t>(std::max(minimum_, 1)), '0') : "";
  }
  if (type_code_ == kParamTypeAn2) {
    // Here a minimum of 0 gives an empty default, as for the client/server password and the dial
    // prefix.
    return length_test_ && minimum_ > 0 ? std::string(static_cast<size_t>(minimum_), '0') : "";
  }
  if (type_code_ == kParamTypeYn1) return "N";
  return "";
}

bool ParamType::Validate(const std::string& value) const {
  // Comes before the length test, so the 0, 0 limits that the table gives these flags play no
  // part.
  if (type_code_ == kParamTypeYn1) return value == "Y" || value == "N";
  const auto length = static_cast<int64_t>(value.size());
  if (length_test_ && (length < minimum_ || length > maximum_)) return false;
  if (type_code_ == kParamTypeNs1) return AllOf(value, IsDigit);
  if (type_code_ == kParamTypeAn1) return AllOf(value, IsLetterOrDigit);
  if (type_code_ == kParamTypeAn2) return AllOf(value, IsAn2Byte);
  // A type code that matches none of the above accepts no value at all.
  return false;
}

// The value is taken without validation; only SetValue checks.
ParamEntry::ParamEntry(const ParamType& type, std::string name, std::string value)
    : name_(std::move(name)), value_(std::move(value)), type_(type) {}

bool ParamEntry::SetValue(const std::string& value) {
  // A refused value leaves the old one in place, which is how FromString falls back to defaults.
  if (!type_.Validate(value)) return false;
  value_ = value;
  return true;
}

std::string ParamMap::GetValue(int number) const {
  const ParamEntry* entry = Find(number);
  // An absent number and an entry with an empty value look the same here; Find tells them apart.
  return entry != nullptr ? entry->GetValue() : "";
}

const ParamEntry* ParamMap::Find(int number) const {
  auto found = entries_.find(number);
  return found != entries_.end() ? &found->second : nullptr;
}

ParamEntry* ParamMap::Find(int number) {
  auto found = entries_.find(number);
  return found != entries_.end() ? &found->second : nullptr;
}

// An entry already under this number is replaced whole, type and name included.
void ParamMap::Set(int number, const ParamEntry& entry) { entries_[number] = entry; }

bool ParamMapsEqual(const ParamMap& a, const ParamMap& b) {
  // Equal counts, plus every number of `a` being found in `b`, mean that both hold the same
  // numbers, so one pass is enough.
  if (a.Count() != b.Count()) return false;
  for (const auto& [number, entry] : a) {
    const ParamEntry* other = b.Find(number);
    if (other == nullptr) return false;
    const ParamType& type = entry.GetType();
    const ParamType& other_type = other->GetType();
    if (type.GetTypeCode() != other_type.GetTypeCode() ||
        type.GetMinimum() != other_type.GetMinimum() ||
        type.GetMaximum() != other_type.GetMaximum() ||
        type.HasLengthTest() != other_type.HasLengthTest() || entry.GetName() != other->GetName() ||
        entry.GetValue() != other->GetValue()) {
      return false;
    }
  }
  return true;
}

// Only the version is set; the map stays empty until DefineDefaults, FromString or SetParams fills
// it.
MerchantParameters::MerchantParameters() : version_(kParamSetVersion) {}

bool MerchantParameters::DefineDefaults() {
  struct Definition {
    const char* name;
    const std::string& type_code;
    int minimum;
    int maximum;
    const char* fixed_default;  // nullptr: the type's own default
  };
  // These two strings are named locals because the table keeps only their c_str() pointers, which
  // must stay valid until the loop ends.
  const std::string last_number = IntToText(LastParamNumber);
  const std::string phone_number = CurrentSettings().default_phone_number;
  const Definition definitions[] = {
      {"NUMPARMS", kParamTypeNs1, 1, 2, last_number.c_str()},
      {"MERCHANT ID", kParamTypeAn1, 1, 8, nullptr},
      {"TERMINAL ID", kParamTypeAn1, 1, 15, nullptr},
      {"TERMINAL TYPE", kParamTypeNs1, 1, 2, nullptr},
      {"MERCHANT CATEGORY", kParamTypeNs1, 1, 2, "0"},
      {"USE ORVA CLIENT/SERVER PASSWORD", kParamTypeYn1, 0, 0, nullptr},
      {"ORVA CLIENT/SERVER PASSWORD", kParamTypeAn2, 0, 12, nullptr},
      {"DO NOT CONNECT TO HOST ON STARTUP", kParamTypeYn1, 0, 0, "N"},
      {"VERIFY SSL CERTIFICATE", kParamTypeYn1, 0, 0, "Y"},
      {"GO TO SYSTEM TRAY WHEN MINIMIZED", kParamTypeYn1, 0, 0, "N"},
      {"TRANSPORT METHOD", kParamTypeNs1, 1, 2, "0"},
      {"MODEM COM PORT", kParamTypeNs1, 1, 3, "1"},
      {"DIAL PREFIX", kParamTypeAn2, 0, 24, nullptr},
      {"AUTHORIZATION PHONE NUMBER", kParamTypeNs1, 1, 11, phone_number.c_str()},
      {"IP CONNECT TIMEOUT", kParamTypeNs1, 1, 2, "3"},
      {"PARTNER NAME", kParamTypeAn2, 1, 40, " "},
      {"NUMBER OF LANES", kParamTypeNs1, 1, 2, "1"},
      {"LANE SPECIAL", kParamTypeAn1, 2, 6, nullptr},
      {"LANE IDS", kParamTypeAn2, 1, 300, nullptr},
  };
  version_ = kParamSetVersion;
  params_.Clear();
  int number = FirstParamNumber;
  for (const Definition& definition : definitions) {
    const ParamType type(definition.type_code, definition.minimum, definition.maximum);
    // Each row takes the next number, so inserting or moving a row renumbers those after it. The
    // rows must also reach LastParamNumber, since FromString dereferences Find for every number up
    // to it.
    params_.Set(number++, ParamEntry(type, definition.name,
                                     definition.fixed_default != nullptr ? definition.fixed_default
                                                                         : type.GetDefaultValue()));
  }
  return true;
}

std::string MerchantParameters::ToString() const {
  std::string text = version_ + ";";
  for (int number = FirstParamNumber; number <= LastParamNumber; ++number) {
    const ParamEntry* entry = params_.Find(number);
    // A missing entry is left out together with its semicolon, so the values after it move one
    // field forward.
    if (entry != nullptr) text += entry->GetValue() + ";";
  }
  return text;
}

bool MerchantParameters::FromString(const std::string& text) {
  NumberTextMap fields;
  SplitToMap(';', text, fields);
  const std::string received_version = MapValueAt(fields, 1);
  // Runs before the version is compared, so a text of another version returns false with the set
  // at its defaults, not at its earlier values.
  DefineDefaults();
  if (received_version != version_) return false;
  for (int number = FirstParamNumber; number <= LastParamNumber; ++number) {
    // Field 1 is the version, so parameter n is read from field n + 2. The result of SetValue is
    // not needed: an invalid value keeps its default and the rest are still read.
    params_.Find(number)->SetValue(MapValueAt(fields, number + 2));
  }
  return true;
}

bool MerchantParameters::SetParams(const ParamMap& params) {
  // The map is taken over whole, without validating its values; version_ stays as it is.
  params_ = params;
  return true;
}

}  // namespace qvx

#include "download/param_response_parser.h"

#include <algorithm>
#include <map>

#include "shared/constants.h"
#include "shared/control_chars.h"
#include "shared/settings_store.h"
#include "shared/text_helpers.h"

namespace qvx {
namespace {

const std::string kChallengeAnswerKey = "500";
const std::string kServerErrorKey = "510";
constexpr int kTypeElement = 2;
constexpr int kMinimumElement = 3;
constexpr int kMaximumElement = 4;
constexpr int kValueElement = 5;
constexpr int kExpectedParams = ExpectedLastParam + 1;

using Fields = std::map<std::string, std::string>;

// The KEY=VALUE fields of `payload`; empty fields and fields without '=' are left out, and a later
// key replaces an earlier one.
Fields SplitFields(const std::string& payload) {
  Fields fields;
  size_t start = 0;
  while (start <= payload.size()) {
    size_t end = payload.find(kFs, start);
    if (end == std::string::npos) end = payload.size();
    const std::string field = payload.substr(start, end - start);
    const size_t equals = field.find('=');
    if (equals != std::string::npos) fields[field.substr(0, equals)] = field.substr(equals + 1);
    start = end + 1;
  }
  return fields;
}

// Element `number` of the bar list `value`.
std::string Element(const std::string& value, int number) {
  NumberTextMap elements;
  SplitToMap('|', value, elements);
  return MapValueAt(elements, number);
}

// Takes `key` out of `fields` when its value is not empty and gives the value's element 5; a key
// with an empty value stays and counts as a parameter.
std::string TakeElementFive(Fields& fields, const std::string& key) {
  auto found = fields.find(key);
  if (found == fields.end() || found->second.empty()) return "";
  const std::string element = Element(found->second, kValueElement);
  fields.erase(found);
  return element;
}

// The received list as an error text may quote it: the client/server password's value is
// blanked, so that a refused password never reaches a window or the service's status message.
std::string QuotedList(int number, const std::string& value) {
  if (number != kParamPassword) return value;
  size_t start = 0;
  for (int bars = 0; bars < kValueElement - 1; ++bars) {
    start = value.find('|', start);
    if (start == std::string::npos) return value;
    ++start;
  }
  const size_t end = std::min(value.find('|', start), value.size());
  if (end == start) return value;
  return value.substr(0, start) + "********" + value.substr(end);
}

}  // namespace

bool ParamResponseParser::ParseAndValidate(const std::string& payload, ParamMap& result) {
  result.Clear();
  parse_error_.clear();
  std::string text = payload;
  std::replace(text.begin(), text.end(), ';', ',');
  Fields fields = SplitFields(text);
  challenge_answer_ = TakeElementFive(fields, kChallengeAnswerKey);
  server_error_ = TakeElementFive(fields, kServerErrorKey);
  if (!server_error_.empty()) return false;
  const ParamMap local = LiveParameters();
  if (static_cast<int>(fields.size()) != kExpectedParams) {
    parse_error_ =
        FormatText("Expected %d Parms Got %d", kExpectedParams, static_cast<int>(fields.size()));
    return false;
  }
  ParamMap checked;
  for (const auto& [key, value] : fields) {
    if (!CheckParameter(key, value, local, checked)) return false;
  }
  // Two keys that read as the same number leave a number out: such a set would shift every
  // later value in the stored form, so it is refused like a missing parameter.
  if (static_cast<int>(checked.Count()) != kExpectedParams) {
    parse_error_ =
        FormatText("Expected %d Parms Got %d", kExpectedParams, static_cast<int>(checked.Count()));
    return false;
  }
  result = checked;
  return true;
}

bool ParamResponseParser::CheckParameter(const std::string& key, const std::string& value,
                                         const ParamMap& local, ParamMap& result) {
  const int number = TextAsNumber(key);
  const ParamEntry* definition =
      number >= FirstParamNumber && number <= LastParamNumber ? local.Find(number) : nullptr;
  if (definition == nullptr) {
    parse_error_ = FormatText("Parm#: %d is out of bounds.", number);
    return false;
  }
  const ParamType& local_type = definition->GetType();
  const std::string type_code = Element(value, kTypeElement);
  if (type_code != local_type.GetTypeCode()) {
    parse_error_ = FormatText(
        "Parm#: %d [%s] Receive Data Type: [%s] is incorrect expecting: [%s].", number,
        definition->GetName().c_str(), type_code.c_str(), local_type.GetTypeCode().c_str());
    return false;
  }
  const std::string minimum = Element(value, kMinimumElement);
  if (TextAsNumber(minimum) != local_type.GetMinimum()) {
    parse_error_ = FormatText("Parm#: %d MinLen %s is incorrect [%d].", number, minimum.c_str(),
                              local_type.GetMinimum());
    return false;
  }
  const std::string maximum = Element(value, kMaximumElement);
  if (TextAsNumber(maximum) != local_type.GetMaximum()) {
    parse_error_ = FormatText("Parm#: %d MaxLen %s is incorrect [%d].", number, maximum.c_str(),
                              local_type.GetMaximum());
    return false;
  }
  const ParamType type(local_type.GetTypeCode(), local_type.GetMinimum(), local_type.GetMaximum());
  const std::string received = Element(value, kValueElement);
  if (!type.Validate(received)) {
    parse_error_ = FormatText("Parm#: %d failed to Validate (1) [%s]", number,
                              QuotedList(number, value).c_str());
    return false;
  }
  result.Set(number, ParamEntry(type, definition->GetName(), received));
  if (number == kParamMerchantCategory && TextAsNumber(received) != 0) {
    parse_error_ = FormatText("Parm#: %d failed to Validate (2) [%s]", number, value.c_str());
    return false;
  }
  return true;
}

}  // namespace qvx

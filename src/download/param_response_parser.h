// ParamResponseParser: takes the deployment service's parameter reply apart and checks every
// downloaded parameter against the local definition of the same number (name, type code,
// minimum and maximum length, value check), so the service can change values only. It also
// picks out the service's answer to the client challenge and its error report. It stores
// nothing. One thread uses an object; the local definitions are a copy of the live set.
//
// The payload: fields separated by FS, each KEY=VALUE; a value is a list of elements separated by
// '|'. Key "500": element 5 is the challenge answer. Key "510": element 5 is the service's error.
// Keys "0" to "18": element 2 the type code, 3 the minimum, 4 the maximum, 5 the value.
#pragma once

#include <string>

#include "shared/merchant_parameters.h"

namespace qvx {

class ParamResponseParser {
 public:
  // `result` is emptied first and filled only when the result is true. On false exactly one of
  // the server error and the parse error says why.
  bool ParseAndValidate(const std::string& payload, ParamMap& result);

  std::string GetChallengeAnswer() const { return challenge_answer_; }
  std::string GetServerError() const { return server_error_; }
  std::string GetParseError() const { return parse_error_; }

 private:
  // Checks one parameter field and adds it to `result`; false with the parse error set.
  bool CheckParameter(const std::string& key, const std::string& value, const ParamMap& local,
                      ParamMap& result);

  std::string challenge_answer_;
  std::string server_error_;
  std::string parse_error_;
};

}  // namespace qvx

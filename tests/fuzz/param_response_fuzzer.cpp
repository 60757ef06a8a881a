// The deployment service's parameter reply, checked against the default set made live: a reply
// is refused with exactly one reason, or gives all nineteen parameters, each valid for its type
// and free of the stored form's separator.
#include <cstddef>
#include <cstdint>
#include <string>

#include "download/param_response_parser.h"
#include "fuzz/fuzz_support.h"
#include "shared/merchant_parameters.h"
#include "support/live_parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvx;
  static const bool live = qvx::testing::SetLiveParameters({});
  fuzz::Check(live, "the default set is live");

  ParamResponseParser parser;
  ParamMap result;
  if (!parser.ParseAndValidate(fuzz::Text(data, size), result)) {
    fuzz::Check(parser.GetServerError().empty() != parser.GetParseError().empty(),
                "a refusal has exactly one reason");
    fuzz::Check(result.Count() == 0, "a refused reply gives no parameters");
    return 0;
  }
  fuzz::Check(result.Count() == 19, "an accepted reply gives every parameter");
  for (const auto& [number, entry] : result) {
    fuzz::Check(entry.GetType().Validate(entry.GetValue()), "every value fits its type");
    fuzz::Check(entry.GetValue().find(';') == std::string::npos, "no value holds ';'");
  }
  return 0;
}

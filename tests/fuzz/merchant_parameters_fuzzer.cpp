// The stored text form of a merchant parameter set ("3;" and the values, each followed by ';'):
// any text parses or is refused, and a set that parsed comes back unchanged from its own text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "shared/merchant_parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvx;
  MerchantParameters params;
  if (!params.FromString(fuzz::Text(data, size))) return 0;
  const std::string text = params.ToString();
  MerchantParameters again;
  fuzz::Check(again.FromString(text), "the text of a parsed set parses");
  fuzz::Check(ParamMapsEqual(again.GetParams(), params.GetParams()) && again.ToString() == text,
              "a parsed set survives its own text");
  return 0;
}

#include "shared/constants.h"

#include <gtest/gtest.h>

namespace qvx {
namespace {

TEST(ConstantsTest, BuiltConstantsTakeTheirSourcesValues) {
  EXPECT_EQ(kHostTranCode13, kHostCode1 + kHostCode3);
  EXPECT_EQ(kHostTranCode13, "13");
  EXPECT_EQ(kHostCodeBlank, " ");
  EXPECT_EQ(ExpectedLastParam, 18);
  EXPECT_EQ(LastParamNumber, 18);
  EXPECT_EQ(LastParamNumber - FirstParamNumber + 1, 19);
}

}  // namespace
}  // namespace qvx

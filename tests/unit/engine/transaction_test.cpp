/*
 * Checks the state of a fresh transaction record and the two lookups by type number: the name of a
 * type and whether it can be reversed. The expected numbers are written out, so renumbering a type
 * makes these tests fail.
 */
#include "engine/transaction.h"

#include <gtest/gtest.h>

#include "engine/return_codes.h"

namespace qvx {
namespace {

// A record that intake never reached is answered with the undefined error, never as a success,
// and is not reversed.
TEST(TransactionTest, AnUntouchedRecordIsAnsweredWithTheUndefinedError) {
  Transaction t;
  const std::string frame = t.BuildErrorResponse();
  EXPECT_NE(frame.find("<QVXXReturnCode>008888</QVXXReturnCode>"), std::string::npos) << frame;
  EXPECT_NE(frame.find("Error to be defined."), std::string::npos) << frame;
  EXPECT_EQ(t.ResultCode, ReturnCode::kUndefined);
  EXPECT_FALSE(IsReversibleType(t.Type));
}

TEST(TransactionTest, TypeNames) {
  // Types 9 and 10 share the names of 1 and 2, so a name does not lead back to one number. The gap
  // at 13 and numbers outside the range give INVALID.
  const struct {
    int32_t type;
    const char* name;
  } cases[] = {
      {0, "INVALID"},        {1, "Sale"},      {2, "Return"},         {3, "VoidSale"},
      {4, "VoidReturn"},     {5, "VoiceAuth"}, {6, "PreAuth"},        {7, "AuthOnly"},
      {8, "PreAuthCapture"}, {9, "Sale"},      {10, "Return"},        {11, "BatchSummary"},
      {12, "BatchClose"},    {13, "INVALID"},  {14, "ServerVersion"}, {15, "INVALID"},
      {-1, "INVALID"},
  };
  for (const auto& c : cases) EXPECT_EQ(TransactionTypeName(c.type), c.name) << c.type;
}

TEST(TransactionTest, ReversibleTypes) {
  // Runs over the unused 13 as well, which must not be reversible.
  for (int32_t type = 0; type <= 14; ++type) {
    const bool reversible =
        type == 1 || type == 2 || type == 5 || type == 8 || type == 9 || type == 10;
    EXPECT_EQ(IsReversibleType(static_cast<TransactionType>(type)), reversible) << type;
  }
}

}  // namespace
}  // namespace qvx

/*
 * Changes one environment variable on construction and restores its earlier state on destruction.
 */
#include "support/scoped_environment.h"

#include <cstdlib>
#include <utility>

namespace qvx::testing {
namespace {

void Put(const std::string& name, const std::optional<std::string>& value) {
  if (value.has_value()) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name,
                                                     const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before Put, since setenv may invalidate the pointer from getenv. An unset variable
  // leaves previous_ empty, which makes the destructor unset it again.
  if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
  Put(name_, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() { Put(name_, previous_); }

}  // namespace qvx::testing

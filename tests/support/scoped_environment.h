// ScopedEnvironmentVariable sets or unsets one environment variable for a test's duration and
// puts back what was there before. Not thread-safe, like setenv itself: use it where no other
// thread of the test reads the environment.
#pragma once

#include <optional>
#include <string>

namespace qvx::testing {

class ScopedEnvironmentVariable {
 public:
  // `value` std::nullopt unsets the variable.
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace qvx::testing

/*
 * Finds the interpreter and the source tree through environment variables and runs shell commands,
 * collecting their output.
 */
#include "support/run_command.h"

#include <cstdio>
#include <cstdlib>

namespace qvx::testing {
namespace {

std::string Environment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // An empty but set variable is used as it is.
  return value != nullptr ? value : fallback;
}

}  // namespace

std::string PythonPath() { return Environment("QVX_PYTHON", "/usr/bin/python3"); }

std::string SourcePath(const std::string& path) {
  return Environment("QVX_SOURCE_DIR", ".") + "/" + path;
}

bool RunCommand(const std::string& command, std::string& output) {
  output.clear();
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // pclose waits for the command and returns its wait status, which is 0 only for a normal exit
  // with code 0. `output` keeps what was read even on failure.
  return pclose(pipe) == 0;
}

}  // namespace qvx::testing

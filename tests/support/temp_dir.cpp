/*
 * Provides scratch directories, a temporary change of working directory, and whole-file reads and
 * writes for tests.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qvx::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qvx-test-XXXXXX").string();
  // mkdtemp writes the unique name over the X's in place, so it needs the string's own buffer.
  char* made = mkdtemp(pattern.data());
  path_ = made != nullptr ? made : "";
}

TempDir::~TempDir() {
  std::error_code ignored;
  // An empty path means that no directory was made. The error code keeps remove_all from throwing
  // in a destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::string& path)
    : previous_(std::filesystem::current_path().string()) {
  // Throws if the directory cannot be entered; the destructor then does not run, and the working
  // directory is unchanged.
  std::filesystem::current_path(path);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace qvx::testing

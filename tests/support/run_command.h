// Running the Python peers and scripts of the source tree from a test: the interpreter and the
// source root that the test environment names, and the output of a command. Safe from any
// thread.
#pragma once

#include <string>

namespace qvx::testing {

// QVX_PYTHON, or /usr/bin/python3 when it is not set.
std::string PythonPath();
// `path` (relative to the source root) below QVX_SOURCE_DIR, or below the working directory
// when it is not set.
std::string SourcePath(const std::string& path);
// Runs `command` through the shell and keeps its standard output in `output`; true when the
// command exited with 0.
bool RunCommand(const std::string& command, std::string& output);

}  // namespace qvx::testing

// Support for the console's tests: one offscreen QApplication and one installation (settings,
// parameter storage, key store and key material) for the whole test binary; per test a working
// directory with a log folder, recorders for the message boxes and the Yes/No questions, and the
// live parameter set replaced at will.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qvx::testing {

// The folder of the binary's installation files.
const std::string& InstallationFolder();

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest();
  ~ConsoleTest() override;

  // Makes the default set with `values` in place live (the values unchecked).
  static void SetParameters(const std::map<int, std::string>& values);
  // A set that CheckConfiguration lets through: a merchant identifier and the start-up
  // connection test off, besides `values`.
  static void SetUsableParameters(const std::map<int, std::string>& values = {});

  // The questions still to come are answered with `answers` in order, then No.
  void AnswerQuestions(std::vector<bool> answers);
  std::vector<std::string> Messages();
  std::vector<std::string> Questions();
  // The day's log, once every line queued so far is written.
  std::string Log();

  TempDir dir_;
  ScopedWorkingDirectory cwd_;

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::string> questions_;
  std::vector<bool> answers_;
};

}  // namespace qvx::testing

/*
 * Sets up one installation and one QApplication for the whole binary, then a fresh working
 * directory and fresh recorders for each test. The global environment installs the settings before
 * the first test runs; the fixture's constructor then hooks the message box and question
 * functions, and its destructor unhooks them. The parameter set lives in the shared store, so a
 * test that depends on it should set it itself.
 */
#include "console_test_support.h"

#include <QApplication>
#include <cstdlib>
#include <memory>

#include "console/message_box.h"
#include "shared/logger.h"
#include "shared/merchant_parameters.h"
#include "shared/message_box.h"
#include "shared/settings.h"
#include "shared/settings_store.h"
#include "support/key_material.h"
#include "support/log_and_clock.h"
#include "support/reserved_port.h"

namespace qvx::testing {
namespace {

class ConsoleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The platform plugin is chosen while QApplication is constructed, so the variable has to be
    // set before that.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
    application_ = std::make_unique<QApplication>(argc_, argv_);
    Settings settings = DefaultSettings();
    // Both ports stay the binary's own: the terminals' server listens on the one, and the
    // processor's refuses connections.
    client_port_ = std::make_unique<ReservedPort>();
    processor_port_ = std::make_unique<ReservedPort>();
    settings.client_port = client_port_->port();
    settings.processor_primary_host = "127.0.0.1";
    settings.processor_primary_port = processor_port_->port();
    settings.processor_secondary_host = "127.0.0.1";
    // The secondary processor shares the primary's port, so a switch to it is refused as well.
    settings.processor_secondary_port = settings.processor_primary_port;
    settings.parameter_file = folder_.File("MerchantParameters.dat");
    settings.key_store = folder_.File("keys");
    settings.key_material_file = folder_.File("keymaterial.ini");
    WriteKeyMaterialFile(settings.key_material_file, "TestLoginKey", "TestDeployKey");
    InstallSettings(settings);
  }

  // Ends the application here, while the environment's other members still exist.
  void TearDown() override { application_.reset(); }

  TempDir folder_;

 private:
  std::unique_ptr<ReservedPort> client_port_;
  std::unique_ptr<ReservedPort> processor_port_;
  // QApplication keeps references to argc and argv, so both are members declared before
  // `application_` and outlive it.
  int argc_ = 1;
  char name_[16] = "console_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> application_;
};

// Registered during static initialisation, before the tests run. googletest owns the object and
// deletes it; this pointer only gives access to the folder.
ConsoleEnvironment* const environment =
    static_cast<ConsoleEnvironment*>(::testing::AddGlobalTestEnvironment(new ConsoleEnvironment));

}  // namespace

const std::string& InstallationFolder() { return environment->folder_.path(); }

ConsoleTest::ConsoleTest() : cwd_(dir_.path()) {
  MakeLogFolder();
  SetMessageBoxFunction([this](const std::string& text) {
    // The lock allows a recorder to be called from a thread other than the test's.
    std::lock_guard lock(mutex_);
    messages_.push_back(text);
  });
  SetQuestionFunction([this](const std::string& text) {
    std::lock_guard lock(mutex_);
    questions_.push_back(text);
    if (answers_.empty()) return false;
    bool answer = answers_.front();
    answers_.erase(answers_.begin());
    return answer;
  });
}

// The recorders capture `this`, so they are taken out before the members go. The log is flushed
// first, while the test's folder still exists.
ConsoleTest::~ConsoleTest() {
  GetLogger().FlushForTesting();
  SetMessageBoxFunction(nullptr);
  SetQuestionFunction(nullptr);
}

// Each call starts from the defaults, so values of an earlier call do not carry over. An unknown
// number fails the assertion and returns before anything is stored, but the calling test goes on.
void ConsoleTest::SetParameters(const std::map<int, std::string>& values) {
  MerchantParameters set;
  set.DefineDefaults();
  ParamMap params = set.GetParams();
  for (const auto& [number, value] : values) {
    const ParamEntry* entry = params.Find(number);
    ASSERT_NE(entry, nullptr) << number;
    params.Set(number, ParamEntry(entry->GetType(), entry->GetName(), value));
  }
  set.SetParams(params);
  ASSERT_TRUE(GetSettingsStore().StoreParameters(set));
}

void ConsoleTest::SetUsableParameters(const std::map<int, std::string>& values) {
  std::map<int, std::string> usable = {{kParamMerchantId, "M1234567"},
                                       {kParamNoConnectOnStartup, "Y"}};
  // The caller's values win: passing "N" for kParamNoConnectOnStartup replaces the "Y" above.
  for (const auto& [number, value] : values) usable[number] = value;
  SetParameters(usable);
}

void ConsoleTest::AnswerQuestions(std::vector<bool> answers) {
  std::lock_guard lock(mutex_);
  answers_ = std::move(answers);
}

std::vector<std::string> ConsoleTest::Messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<std::string> ConsoleTest::Questions() {
  std::lock_guard lock(mutex_);
  return questions_;
}

std::string ConsoleTest::Log() { return FlushedLog(); }

}  // namespace qvx::testing

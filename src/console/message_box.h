// The console's message boxes: modal, with the caption "QVXVellmarkIP_Host". InstallQtMessageBoxes
// makes the system's ShowMessageBox (an OK box) and AskYesNo (a Yes/No question) show QMessageBox
// windows; tests replace either through SetMessageBoxFunction and SetQuestionFunction. Both may be
// called from any thread: a box asked for off the user-interface thread is shown on it, and the
// call returns when the operator has closed the box.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qvx {

// True for Yes.
using QuestionFunction = std::function<bool(const std::string& text)>;

// Needs a QApplication; installs both boxes. Without a screen (Headless) the texts go to
// standard error instead, and every question is answered No.
void InstallQtMessageBoxes();

// True when the platform has no screen (-platform offscreen or minimal), so nobody can answer a
// box. Needs a QApplication.
bool Headless();
// Makes Headless give `headless`; std::nullopt asks the platform again.
void AssumeHeadlessForTesting(std::optional<bool> headless);

// Replaces the question until called again; without one every question is answered No.
void SetQuestionFunction(QuestionFunction function);
bool AskYesNo(const std::string& text);

}  // namespace qvx

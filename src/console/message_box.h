// The console's message boxes: modal, with the caption "QVXVellmarkIP_Host". InstallQtMessageBoxes
// makes the system's ShowMessageBox (an OK box) and AskYesNo (a Yes/No question) show QMessageBox
// windows; tests replace either through SetMessageBoxFunction and SetQuestionFunction. Both may be
// called from any thread: a box asked for off the user-interface thread is shown on it, and the
// call returns when the operator has closed the box.
#pragma once

#include <functional>
#include <string>

namespace qvx {

// True for Yes.
using QuestionFunction = std::function<bool(const std::string& text)>;

// Needs a QApplication; installs both boxes. Without a screen (the offscreen and minimal
// platforms) the texts go to standard error instead, and every question is answered No.
void InstallQtMessageBoxes();

// Replaces the question until called again; without one every question is answered No.
void SetQuestionFunction(QuestionFunction function);
bool AskYesNo(const std::string& text);

}  // namespace qvx

// The message box that start-up checks show their messages in. The console installs a function
// that shows a modal box and returns when the operator has closed it; tests install a recorder.
// Without one the text goes to standard error. Thread-safe.
#pragma once

#include <functional>
#include <string>

namespace qvx {

using MessageBoxFunction = std::function<void(const std::string& text)>;

// Replaces the function until called again; an empty function restores standard error.
void SetMessageBoxFunction(MessageBoxFunction function);
// Shows `text` and returns when the box has been closed.
void ShowMessageBox(const std::string& text);
// Shows `text`, then writes it to the log: for the failures of the start sequence, whose record
// is the log when nobody sits at the screen.
void ShowMessageBoxAndLog(const std::string& text);

}  // namespace qvx

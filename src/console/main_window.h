// The application's main window, for the code that needs it without a parent at hand (the wait
// dialog's owner, the window title). User-interface thread only.
#pragma once

#include <QMainWindow>

namespace qvx {

// The first main window among the top-level widgets, or nullptr.
QMainWindow* AppMainWindow();

}  // namespace qvx

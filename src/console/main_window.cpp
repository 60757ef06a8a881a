/*
 * Finds the main window, hidden or not, by searching Qt's top-level widgets on each call.
 */
#include "console/main_window.h"

#include <QApplication>

namespace qvx {

QMainWindow* AppMainWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* window = qobject_cast<QMainWindow*>(widget)) return window;
  }
  return nullptr;
}

}  // namespace qvx

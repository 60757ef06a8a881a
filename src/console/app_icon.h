// The application's icon, drawn at run time (the window, the tray entry and the About box show
// it). User-interface thread only.
#pragma once

#include <QIcon>

namespace qvx {

QIcon AppIcon();

}  // namespace qvx

// Turns SIGTERM, SIGINT and SIGHUP into a call on the user-interface thread, so that stopping the
// server from a shell or a service manager runs the same stop sequence as File | Exit. Install
// once, on the user-interface thread, after the QApplication exists.
#pragma once

#include <QObject>
#include <functional>

namespace qvx {

// `on_signal` runs on the user-interface thread, once per signal received. False when the signal
// handlers could not be installed.
bool InstallTerminationSignals(QObject* context, std::function<void()> on_signal);

}  // namespace qvx

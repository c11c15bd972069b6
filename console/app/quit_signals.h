// Termination requests from the operating system (SIGTERM, SIGINT on Linux) turned into the
// console's own quit: the callback runs on the GUI thread, from the event loop, as a confirmed
// quit from the tray would.
//
//   installQuitSignalHandlers(&app, [] { ...confirmed quit... });
#pragma once

#include <functional>

class QObject;

namespace cv_mivo {

// Installs the handlers once per process (a second call replaces the callback). `context`
// (the application object) owns the notifier. False when the handlers cannot be installed; the
// console then keeps the system's default behaviour for those signals.
bool installQuitSignalHandlers(QObject* context, std::function<void(int signalNumber)> onQuit);

} // namespace cv_mivo

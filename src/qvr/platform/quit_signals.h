// SIGINT and SIGTERM become an orderly quit on the Qt event loop instead of
// an abrupt end that would leave peers waiting for their time-out.
#pragma once

#include <functional>

class QObject;

namespace qvr::platform {

// Calls on_quit on the thread of `parent` (the GUI thread) when either signal
// arrives. Call once, after the application object exists.
void install_quit_signals(QObject* parent, std::function<void()> on_quit);

}  // namespace qvr::platform

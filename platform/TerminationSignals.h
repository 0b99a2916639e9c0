#pragma once
// SIGTERM, SIGINT and SIGHUP as an ordinary event on the UI thread, so a
// `kill` or a logout ends a pass the way closing the window does instead of
// cutting a store.

#include <functional>

class QObject;

namespace platform {

// UI thread, once per process. handler runs on the UI thread's event loop,
// once per signal received, for as long as context lives.
void OnTerminationSignal(QObject* context, std::function<void(int signal)> handler);

} // namespace platform

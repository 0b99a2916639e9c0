#pragma once
// Handing work to the UI thread (Qt's main thread).

#include <functional>

namespace platform {

// True on the thread that owns the application object (or when there is none).
bool IsUiThread();

// Runs call on the UI thread and waits until it has run. Called on the UI
// thread (or with no application object), it runs directly. Exceptions thrown
// by call are passed back to the caller's thread.
// Thread-safe.
void Synchronize(const std::function<void()>& call);

// Runs call on the UI thread later, without waiting (at once when there is no
// application object). An exception from it is logged and dropped.
// Thread-safe.
void Queue(std::function<void()> call);

// Processes the UI thread's pending events once. UI thread only.
void ProcessMessages();

} // namespace platform

#pragma once
// Writes to the configuration file off the UI thread. Every write takes the
// file's lock, which another process may hold for as long as it likes; the
// window must never wait for it. Writes run one after the other on a thread
// of their own, in the order they were asked for, and each result comes back
// to the UI thread through the context's event loop.

#include "platform/IniFile.h"

#include <QObject>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace Gui {

struct TIniWriteResult {
    bool Ok = false;
    std::string Value; // what the job returned
    std::string Error; // the refusal's message, when not Ok
};

class TIniWriter {
public:
    // Runs on the writer's thread and may wait there for the lock. It must
    // hold copies only: it may outlive the window. A throw is the refusal.
    using TJob = std::function<std::string(platform::TIniFile& ini)>;
    // UI thread; never runs once the writer or its context is gone.
    using TDone = std::function<void(const TIniWriteResult& result)>;

    // closeWait: how long the destructor lets queued writes finish.
    TIniWriter(std::string path, QObject* context,
               std::chrono::milliseconds closeWait = std::chrono::seconds(5));
    // Waits at most closeWait for what is queued; a write still held by the
    // lock after that is said on standard error and given up with the process.
    ~TIniWriter();
    TIniWriter(const TIniWriter&) = delete;
    TIniWriter& operator=(const TIniWriter&) = delete;

    // UI thread. Queues the write and returns at once.
    void Write(TJob job, TDone done);
    // Thread-safe. Writes queued or under way.
    std::size_t Pending() const;

private:
    struct TShared;
    std::shared_ptr<TShared> shared_;
    std::chrono::milliseconds closeWait_;
};

} // namespace Gui

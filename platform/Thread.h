#pragma once
// The thread class: a worker with a body, a terminate request, a priority and
// an end notification that runs on the UI thread.

#include <atomic>
#include <functional>
#include <memory>

namespace platform {

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TThread {
public:
    // createSuspended: when false the thread starts at once.
    explicit TThread(bool createSuspended);
    virtual ~TThread(); // waits for the thread (pumping events on the UI thread)

    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Start();                 // UI thread or creator
    void Terminate();             // thread-safe: sets Terminated()
    bool Terminated() const;      // thread-safe
    bool Finished() const;        // thread-safe: the body has returned
    // Waits until the body has returned. On the UI thread it keeps processing
    // events while it waits, so a body blocked in Synchronize() can finish.
    void WaitFor();

    void SetPriority(TThreadPriority priority); // applied at once when running
    TThreadPriority Priority() const;

    // Runs on the UI thread after the body has returned (queued).
    std::function<void(TThread*)> OnTerminate;
    // When true the object deletes itself after OnTerminate has run.
    bool FreeOnTerminate = false;

protected:
    virtual void Execute() = 0;
    void Synchronize(const std::function<void()>& call);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace platform

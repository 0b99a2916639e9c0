#pragma once
// The thread class: a worker with a body, a terminate request, a priority and
// an end notification that runs on the UI thread.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>

namespace platform {

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TThread {
public:
    // createSuspended: when false the thread starts once the creating code
    // has returned to the UI thread's event loop (the body is a virtual of a
    // derived class still under construction here). With no application
    // object, call Start().
    explicit TThread(bool createSuspended);
    // Waits for the body (pumping events on the UI thread). By then the
    // derived part is gone: a body that uses its own members must be stopped
    // and waited for by the derived destructor. An end notification still
    // queued for this object is dropped. Delete on the UI thread, or from the
    // end notification itself.
    virtual ~TThread();

    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // UI thread or creator. Returns once the body has begun; a second call
    // does nothing.
    void Start();
    void Terminate();        // thread-safe: sets Terminated()
    bool Terminated() const; // thread-safe
    bool Finished() const;   // thread-safe: the body has returned
    // Waits until the body has returned (at once when never started). On the
    // UI thread it keeps processing events while it waits, so a body blocked
    // in Synchronize() can finish. Called from the thread itself it throws
    // std::logic_error.
    void WaitFor();

    // Thread-safe. Applied at once when running (as the thread's nice value;
    // raising it above normal needs the privilege to do so, else it stays).
    void SetPriority(TThreadPriority priority);
    TThreadPriority Priority() const; // thread-safe: the value last set

    // Thread-safe: the exception that escaped Execute(), if any, once Finished().
    std::exception_ptr FatalException() const;

    // Runs on the UI thread after the body has returned (queued). An
    // exception from it is logged and dropped: it has no caller to reach.
    std::function<void(TThread*)> OnTerminate;
    // When true the object deletes itself after OnTerminate has run.
    bool FreeOnTerminate = false;

protected:
    // The body; derived classes override it. The empty default is what a
    // thread destroyed in the instant after Start() runs, instead of a pure
    // virtual call that would end the process.
    virtual void Execute() {}
    void Synchronize(const std::function<void()>& call);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace platform

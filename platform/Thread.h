#pragma once
// The thread class: a worker with a body, a terminate request, a priority and
// an end notification that runs on the UI thread.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>

namespace platform {

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// Lifetime. The body runs on its own thread through the virtual Execute(),
// so the object must outlive the body's use of it, and the virtual call
// must not meet the destructor (which rewrites the object's vtable as each
// class's part ends). The rule:
//
//   - An object whose body may still run when it is destroyed calls
//     SkipOrWaitForExecute() first in the destructor of its most derived
//     class (Terminate() before it if the body only stops when asked). A
//     body that has not begun is then skipped; one that has begun is waited
//     for, before any part of the object goes.
//   - Otherwise destroy it only once WaitFor() has returned, or let it free
//     itself (FreeOnTerminate).
class TThread {
public:
    // createSuspended: when false the thread starts once the creating code
    // has returned to the UI thread's event loop (the body is a virtual of a
    // derived class still under construction here). With no application
    // object, call Start().
    explicit TThread(bool createSuspended);
    // Does what SkipOrWaitForExecute() does, then lets the thread go. By
    // then the derived part is gone: see the rule above. An end notification
    // still queued for this object is dropped. Delete on the UI thread, or
    // from the end notification itself.
    virtual ~TThread();

    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // UI thread or creator. Returns at once: the body may not have begun,
    // and with FreeOnTerminate the object may already be gone. A second call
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
    // The body; derived classes override it. The empty default is what runs
    // when an object breaks the rule above, instead of a pure virtual call
    // that would end the process.
    virtual void Execute() {}
    void Synchronize(const std::function<void()>& call);
    // Thread of the destructor. Makes a body that has not begun skip
    // Execute(), and waits (as WaitFor() does) until the thread has let go
    // of the object: the body has returned and, with no application object,
    // the end notification has run. Called on the thread itself (from its
    // end notification) it does not wait.
    void SkipOrWaitForExecute();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace platform

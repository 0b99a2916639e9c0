#include "platform/Thread.h"

#include "platform/HandOver.h"
#include "platform/UiThread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <sys/types.h>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

#ifdef _WIN32
// Windows has a priority per thread; the seven levels map one to one.
int nativePriorityFor(TThreadPriority p) {
    static constexpr int kLevel[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,
                                     THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                                     THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                                     THREAD_PRIORITY_TIME_CRITICAL};
    const int i = static_cast<int>(p);
    return (i >= 0 && i <= tpTimeCritical) ? kLevel[i] : THREAD_PRIORITY_NORMAL;
}

pid_t currentThreadId() {
    return static_cast<pid_t>(::GetCurrentThreadId());
}

void applyPriority(pid_t tid, TThreadPriority p) {
    if (HANDLE h = ::OpenThread(THREAD_SET_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(tid))) {
        (void)::SetThreadPriority(h, nativePriorityFor(p));
        ::CloseHandle(h);
    }
}
#else
// Linux schedules threads of the normal class by their nice value.
int niceFor(TThreadPriority p) {
    static constexpr int kNice[] = {19, 10, 5, 0, -5, -10, -20};
    const int i = static_cast<int>(p);
    return (i >= 0 && i <= tpTimeCritical) ? kNice[i] : 0;
}

pid_t currentThreadId() {
    return ::gettid();
}

void applyPriority(pid_t tid, TThreadPriority p) {
    // Raising above normal needs privileges a user may not have; the thread
    // then runs at the level it had, which is no reason to fail.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), niceFor(p));
}
#endif

} // namespace

// Outlives the object while the body or its end notification still needs it.
struct ThreadState {
    std::mutex m;
    std::condition_variable cv;
    bool launched = false;               // guarded by m: Start() is done with the object
    bool destroyed = false;              // guarded by m: a destructor has begun
    bool finished = false;               // guarded by m: the body has returned or was skipped
    bool released = false;               // guarded by m: the thread no longer touches the object
    pid_t tid = 0;                       // guarded by m: the running body's kernel thread id
    TThreadPriority priority = tpNormal; // guarded by m
    std::exception_ptr fatal;            // guarded by m
    std::atomic<bool> terminated{false};
    std::atomic<bool> finishedFlag{false};
};

namespace {

// Waits until done() holds (checked under s.m). On the UI thread it keeps
// serving events: a body blocked in Synchronize() needs them, and the end of
// the body posts one, so this sleeps until there is something to do.
template <class Done> void waitUntil(ThreadState& s, Done done) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr && QThread::currentThread() == app->thread()) {
        for (;;) {
            {
                std::lock_guard lock(s.m);
                if (done())
                    return;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
    }
    std::unique_lock lock(s.m);
    s.cv.wait(lock, done);
}

} // namespace

struct TThread::Impl {
    std::shared_ptr<ThreadState> state = std::make_shared<ThreadState>();
    std::thread thread;
    bool started = false; // creator's thread only

    static void Run(TThread* self, std::shared_ptr<ThreadState> s);
    static void Ended(TThread* self, const std::shared_ptr<ThreadState>& s);
};

// Entered without touching the object: whether Execute() runs is decided
// under the lock that a destructor takes first, so the virtual call either
// happens before the destructor waits for it or not at all.
void TThread::Impl::Run(TThread* self, std::shared_ptr<ThreadState> s) {
    bool run = false;
    {
        std::unique_lock lock(s->m);
        s->cv.wait(lock, [&] { return s->launched; });
        s->tid = currentThreadId();
        if (s->priority != tpNormal)
            applyPriority(s->tid, s->priority);
        run = !s->destroyed;
    }
    std::exception_ptr fatal;
    try {
        if (run)
            self->Execute();
    } catch (...) {
        // An escaped exception ends this thread only, never the process.
        fatal = std::current_exception();
    }
    QCoreApplication* app = QCoreApplication::instance();
    {
        std::lock_guard lock(s->m);
        s->fatal = std::move(fatal);
        s->tid = 0;
        s->finished = true;
        s->finishedFlag = true;
        // With an application the end notification runs on the UI thread,
        // which drops it once a destructor has begun there.
        s->released = app != nullptr;
    }
    s->cv.notify_all();

    // From here on `self` may be deleted by anyone who saw Finished().
    if (app == nullptr) {
        Ended(self, s);
        {
            std::lock_guard lock(s->m);
            s->released = true;
        }
        s->cv.notify_all();
        return;
    }
    // Also wakes a wait that sleeps in the UI thread's event loop.
    PostCall(app, [self, s] { Ended(self, s); });
}

void TThread::Impl::Ended(TThread* self, const std::shared_ptr<ThreadState>& s) {
    {
        std::lock_guard lock(s->m);
        if (s->destroyed)
            return;
    }
    try {
        if (self->OnTerminate)
            self->OnTerminate(self);
    } catch (const std::exception& e) {
        qWarning("Thread end notification failed: %s", e.what());
    } catch (...) {
        qWarning("Thread end notification failed");
    }
    if (self->FreeOnTerminate)
        delete self;
}

TThread::TThread(bool createSuspended) : d(std::make_unique<Impl>()) {
    if (createSuspended || QCoreApplication::instance() == nullptr)
        return;
    // The body is a virtual of the derived class, which does not exist yet:
    // start once the creator has returned to the event loop.
    std::weak_ptr<ThreadState> weak = d->state;
    Queue([this, weak] {
        auto s = weak.lock();
        if (!s)
            return;
        {
            std::lock_guard lock(s->m);
            if (s->destroyed)
                return;
        }
        Start();
    });
}

TThread::~TThread() {
    SkipOrWaitForExecute();
    if (!d->thread.joinable())
        return;
    if (d->thread.get_id() == std::this_thread::get_id()) {
        d->thread.detach(); // deleted by its own end notification
        return;
    }
    d->thread.join();
}

void TThread::SkipOrWaitForExecute() {
    std::shared_ptr<ThreadState> s = d->state;
    {
        std::lock_guard lock(s->m);
        s->destroyed = true;
    }
    if (!d->started || d->thread.get_id() == std::this_thread::get_id())
        return;
    waitUntil(*s, [&] { return s->released; });
}

void TThread::Start() {
    if (d->started)
        return;
    d->started = true;
    std::shared_ptr<ThreadState> s = d->state;
    d->thread = std::thread(&Impl::Run, this, s);
    {
        std::lock_guard lock(s->m);
        s->launched = true;
    }
    // The body may run now and, freeing itself, take the object with it:
    // only the local state is touched from here on.
    s->cv.notify_all();
}

void TThread::Terminate() {
    d->state->terminated.store(true);
}

bool TThread::Terminated() const {
    return d->state->terminated.load();
}

bool TThread::Finished() const {
    return d->state->finishedFlag.load();
}

void TThread::WaitFor() {
    if (!d->started)
        return;
    std::shared_ptr<ThreadState> s = d->state;
    {
        std::lock_guard lock(s->m);
        if (s->finished)
            return;
    }
    if (d->thread.get_id() == std::this_thread::get_id())
        throw std::logic_error("A thread cannot wait for itself");
    // Only the local state is touched: the object may be deleted meanwhile.
    waitUntil(*s, [&] { return s->finished; });
}

void TThread::SetPriority(TThreadPriority priority) {
    std::lock_guard lock(d->state->m);
    d->state->priority = priority;
    if (d->state->tid != 0)
        applyPriority(d->state->tid, priority);
}

TThreadPriority TThread::Priority() const {
    std::lock_guard lock(d->state->m);
    return d->state->priority;
}

std::exception_ptr TThread::FatalException() const {
    std::lock_guard lock(d->state->m);
    return d->state->fatal;
}

void TThread::Synchronize(const std::function<void()>& call) {
    platform::Synchronize(call);
}

} // namespace platform

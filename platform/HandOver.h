#pragma once
// Calls posted to another thread through Qt's event queue are ordered by
// locks inside Qt, which ThreadSanitizer does not see unless Qt itself was
// built with it. PostCall() names that ordering for it; in other builds it is
// a plain queued call.

#include <QMetaObject>
#include <QObject>

#include <utility>

#if defined(__SANITIZE_THREAD__)
#define WENDLEMOOR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WENDLEMOOR_TSAN 1
#endif
#endif

#ifdef WENDLEMOOR_TSAN
#include <mutex>
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace platform {

// Qt takes every event posted to a thread under one lock of that thread, so
// one key for all calls posted to the UI thread says just what Qt does.
inline char uiHandOverKey;
#ifdef WENDLEMOOR_TSAN
inline std::mutex postingMutex;
#endif

// The call as Qt stores it. Qt builds its own record of the call inside
// invokeMethod() and moves the call into it last, so a release at the end of
// that move covers all of it. Qt drops the record on whichever thread lets go
// of it last, possibly the poster: the end of the call is released for it.
template <class Fn> class TPostedCall {
public:
    explicit TPostedCall(Fn fn) : fn_(std::move(fn)) {}
    TPostedCall(TPostedCall&& other) noexcept : fn_(std::move(other.fn_)) {
        release(&uiHandOverKey);
    }
    TPostedCall(const TPostedCall& other) : fn_(other.fn_) { release(&uiHandOverKey); }
    TPostedCall& operator=(const TPostedCall&) = delete;
    ~TPostedCall() { acquire(this); }

    void operator()() {
        acquire(&uiHandOverKey);
        fn_();
        release(this);
    }

private:
    static void release([[maybe_unused]] void* key) {
#ifdef WENDLEMOOR_TSAN
        __tsan_release(key);
#endif
    }
    static void acquire([[maybe_unused]] void* key) {
#ifdef WENDLEMOOR_TSAN
        __tsan_acquire(key);
#endif
    }
    Fn fn_;
};

// Runs fn later on the thread of `receiver` (the application object: the UI
// thread), as Qt::QueuedConnection does. Thread-safe.
template <class Fn> void PostCall(QObject* receiver, Fn fn) {
#ifdef WENDLEMOOR_TSAN
    // Two threads posting at once (the watch and a pass) are ordered by Qt's
    // lock on the event list, which the sanitizer cannot see: this one it can.
    std::lock_guard lock(postingMutex);
#endif
    QMetaObject::invokeMethod(receiver, TPostedCall<Fn>(std::move(fn)), Qt::QueuedConnection);
}

} // namespace platform

#include "platform/UiThread.h"

#include "platform/HandOver.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

bool IsUiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

void Synchronize(const std::function<void()>& call) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        call();
        return;
    }
    // Waited for here rather than by Qt's blocking connection, whose wait
    // ThreadSanitizer cannot see. The posted call holds the last reference
    // to the completion: the wait ends when it has run, or when Qt drops it
    // unrun (the application going away), as Qt's own wait would.
    struct Waiter {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
    };
    struct Completion {
        explicit Completion(std::shared_ptr<Waiter> w) : waiter(std::move(w)) {}
        Completion(const Completion&) = delete;
        Completion& operator=(const Completion&) = delete;
        std::shared_ptr<Waiter> waiter;
        ~Completion() {
            std::lock_guard lock(waiter->m);
            waiter->done = true;
            waiter->cv.notify_all();
        }
    };
    auto waiter = std::make_shared<Waiter>();
    auto completion = std::make_shared<Completion>(waiter);
    PostCall(app, [completion, &call] {
        // The event loop must never see an exception: carry it back instead.
        try {
            call();
        } catch (...) {
            std::lock_guard lock(completion->waiter->m);
            completion->waiter->error = std::current_exception();
        }
    });
    completion.reset();
    std::unique_lock lock(waiter->m);
    waiter->cv.wait(lock, [&] { return waiter->done; });
    // Taken out, so the exception is freed on this thread and not by
    // whichever thread drops the waiter last.
    std::exception_ptr error = std::move(waiter->error);
    lock.unlock();
    if (error)
        std::rethrow_exception(error);
}

namespace {

// Nobody waits for a queued call, so nobody could take its error.
void runUnattended(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        qWarning("Queued call failed: %s", e.what());
    } catch (...) {
        qWarning("Queued call failed");
    }
}

} // namespace

void Queue(std::function<void()> call) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        runUnattended(call);
        return;
    }
    PostCall(app, [call = std::move(call)] { runUnattended(call); });
}

void ProcessMessages() {
    if (QCoreApplication::instance() != nullptr)
        QCoreApplication::processEvents();
}

} // namespace platform

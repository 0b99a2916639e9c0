#include "platform/UiThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <exception>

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
    std::exception_ptr error;
    // The event loop must never see an exception: carry it back instead.
    QMetaObject::invokeMethod(
        app,
        [&call, &error] {
            try {
                call();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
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
    QMetaObject::invokeMethod(
        app, [call = std::move(call)] { runUnattended(call); }, Qt::QueuedConnection);
}

void ProcessMessages() {
    if (QCoreApplication::instance() != nullptr)
        QCoreApplication::processEvents();
}

} // namespace platform

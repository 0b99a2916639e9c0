#include "platform/TerminationSignals.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>

#include <atomic>
#include <csignal>
#include <windows.h>

// Windows has no SIGTERM to send and no SIGHUP at all: a console program
// hears Ctrl+C, Ctrl+Break, the console being closed, a logoff and a
// shutdown through its console control handler, and a program with windows
// hears the end of the session through WM_QUERYENDSESSION / WM_ENDSESSION.
// Each is handed to the handler under the nearest signal's number.

namespace platform {

namespace {

std::function<void(int)>* handlerFor = nullptr; // UI thread
// Read by the console handler's thread; cleared on the UI thread when the
// context goes.
std::atomic<QObject*> handlerContext{nullptr};
std::atomic<bool> quitting{false};

void runHandler(int sig) {
    if (handlerFor && handlerContext.load())
        (*handlerFor)(sig);
}

// The end of the program's own shutdown, or a bound: the system ends the
// process once a close, logoff or shutdown handler (or WM_ENDSESSION) returns.
void waitForQuit(int ms) {
    const QDeadlineTimer deadline(ms);
    while (!quitting.load() && !deadline.hasExpired())
        ::Sleep(20);
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    const int sig = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    QObject* context = handlerContext.load();
    if (!context)
        return FALSE;
    QMetaObject::invokeMethod(context, [sig] { runHandler(sig); }, Qt::QueuedConnection);
    // Ctrl+C and Ctrl+Break leave the process alone; the others end it when
    // this returns, so give the pass its time to end properly first.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        waitForQuit(4500);
    return TRUE;
}

class SessionEndFilter final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override {
        if (type != "windows_generic_MSG")
            return false;
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message == WM_QUERYENDSESSION) {
            *result = TRUE; // the pass never holds the session up
            return true;
        }
        if (msg->message == WM_ENDSESSION && msg->wParam) {
            // Handled here and now: the process ends when this message returns.
            runHandler(SIGTERM);
            const QDeadlineTimer deadline(4500);
            while (!quitting.load() && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            *result = 0;
            return true;
        }
        return false;
    }
};

} // namespace

void OnTerminationSignal(QObject* context, std::function<void(int signal)> handler) {
    delete handlerFor;
    handlerFor = new std::function<void(int)>(std::move(handler));
    handlerContext.store(context);
    QObject::connect(context, &QObject::destroyed, [] { handlerContext.store(nullptr); });
    if (QCoreApplication* app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, [] { quitting.store(true); });
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    static SessionEndFilter filter;
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installNativeEventFilter(&filter);
}

} // namespace platform

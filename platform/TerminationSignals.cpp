/*
 * Carries signals out of signal context through a pipe: onSignal() writes the signal's number as
 * one byte, and a QSocketNotifier on the read end calls the handler from the event loop.
 */
#include "platform/TerminationSignals.h"

#include <QObject>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

int pipeFds[2] = {-1, -1};

// Only async-signal-safe calls here: the byte names the signal.
void onSignal(int sig) {
    // write() may change errno under the code that was interrupted.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}

} // namespace

void OnTerminationSignal(QObject* context, std::function<void(int signal)> handler) {
    if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context,
                     [handler = std::move(handler)] {
                         unsigned char byte = 0;
                         // One wake-up may stand for several signals; the non-blocking read ends
                         // the loop once the pipe is empty.
                         while (::read(pipeFds[0], &byte, 1) == 1)
                             handler(byte);
                     });
    // Installed last, when the pipe exists.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

} // namespace platform

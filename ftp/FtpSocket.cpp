/*
 * Wraps the Linux socket, eventfd and signal calls so that the caller sees plain ints and errno
 * values. Sockets from open() and accept() do not block: a call that cannot go on fails, the
 * caller asks wouldBlock(lastError()) and then waits in poll(). lastError() reads errno, so it has
 * to come before another call that may overwrite it.
 */
#include "ftp/FtpSocket.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ftp::sock {

int open(int family) {
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

void close(int fd) {
    if (fd >= 0)
        ::close(fd);
}

void setNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void noDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void resetOnClose(int fd) {
    // Lingering switched on with a time of 0 makes close() drop unsent data and send a reset.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void shutdownWrite(int fd) {
    ::shutdown(fd, SHUT_WR);
}

void shutdownBoth(int fd) {
    ::shutdown(fd, SHUT_RDWR);
}

int connectStart(int fd, const sockaddr* addr, socklen_t len) {
    if (::connect(fd, addr, len) == 0)
        return 0;
    return errno;
}

int pendingError(int fd) {
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    // Reading SO_ERROR also clears it, so the value has to be kept by whoever asks first.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0)
        return errno;
    return soerr;
}

int accept(int listener) {
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

long recvSome(int fd, char* buf, std::size_t size) {
    return long(::recv(fd, buf, size, 0));
}

long sendSome(int fd, const char* buf, std::size_t size) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE; so it fails with
    // EPIPE.
    return long(::send(fd, buf, size, MSG_NOSIGNAL));
}

int poll(pollfd* fds, int n, int timeoutMs) {
    return ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
}

long unsent(int fd) {
    int bytes = 0;
    return ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

void boundSendBuffer(int) {
    // unsent() counts what is queued, however large the buffer grows.
}

int lastError() {
    return errno;
}

void clearError() {
    errno = 0;
}

bool wouldBlock(int error) {
    // An interrupted call and a connect under way count too: in both cases the socket has not
    // failed.
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EINPROGRESS;
}

std::string errorText(int error) {
    return strerror(error);
}

std::string lookupErrorText(int status) {
    return gai_strerror(status);
}

int wakeOpen() {
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void wakeSignal(int wake) {
    if (wake < 0)
        return;
    // An eventfd takes 8-byte writes and adds them up. Three signals before a drain make a count
    // of 3, which one read takes back to 0.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
}

void wakeDrain(int wake) {
    if (wake < 0)
        return;
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(wake, &v, sizeof v);
}

void wakeClose(int wake) {
    if (wake >= 0)
        ::close(wake);
}

// Blocked on this thread, and a SIGPIPE raised meanwhile taken off before
// the mask goes back.
NoSigpipe::NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    // Noted before blocking, so that the destructor can leave alone a SIGPIPE that was already
    // waiting.
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
}

NoSigpipe::~NoSigpipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!pendingBefore_ && sigismember(&pending, SIGPIPE) == 1) {
        // A zero wait takes the signal without blocking. Were it still pending when the old mask
        // returns, it would be delivered then. The mask is per thread, so the object must end on
        // the thread that made it.
        const timespec none{0, 0};
        sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

} // namespace ftp::sock

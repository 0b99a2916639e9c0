/*
 * Runs non-blocking TCP and TLS connections for one thread, with a single place where that thread
 * sleeps. A Channel tries the socket or OpenSSL call first; if it would block, want_ holds the
 * event needed, and the waiting helpers give that to Link::wait() and try again. Channels on one
 * Link share its idle clock and abort flag, so bytes moved on one keep a wait on another alive.
 * Link::start() opens an operation; a channel then goes through connect() or adopt(), handshake()
 * if TLS is wanted, reads and writes, shutdownWrite() and close().
 */
#include "ftp/FtpLink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ftp::detail {

namespace {

using Clock = std::chrono::steady_clock;

// While the kernel holds unsent bytes, how often their count is looked at.
constexpr auto DrainTick = std::chrono::milliseconds(50);

// OpenSSL writes to its socket with write(): a peer that has gone would end
// the program by SIGPIPE. Blocked on this thread around each TLS call, and a
// SIGPIPE it raised taken off before the mask goes back.
class NoSigpipe {
public:
    // A SIGPIPE already pending here was raised by something else, so it is noted first and the
    // destructor leaves it in place.
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        sigset_t pending;
        sigpending(&pending);
        if (!pendingBefore_ && sigismember(&pending, SIGPIPE) == 1) {
            // A zero time-out takes the signal without sleeping. It must go while still blocked:
            // restoring the mask first would deliver it.
            const timespec none{0, 0};
            sigtimedwait(&pipe_, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t pipe_, old_;
    bool pendingBefore_ = false;
};

} // namespace

std::string sslErrorText() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out = buf; // the last one names the cause best
    }
    return out;
}

// --- Link

Link::Link() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Link::~Link() {
    if (wake_ >= 0)
        ::close(wake_);
}

void Link::abort() {
    // Set before the lock is taken, while track() reads it after its push under that lock: a new
    // socket is either in fds_ here or finds the flag set there.
    aborted_ = true;
    std::lock_guard lock(mutex_);
    for (int fd : fds_)
        ::shutdown(fd, SHUT_RDWR);
    if (wake_ >= 0) {
        // The counter stays above zero until clearAbort() reads it, so later polls wake too, even
        // with no socket tracked.
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }
}

void Link::clearAbort() {
    std::lock_guard lock(mutex_);
    uint64_t v;
    // Reading sets the eventfd back to zero. Left as it was, it would wake every later poll and
    // wait() would spin until its limit.
    if (wake_ >= 0) [[maybe_unused]]
        auto n = ::read(wake_, &v, sizeof v);
    aborted_ = false;
}

void Link::start(std::chrono::milliseconds idleLimit) {
    // With a limit of zero the first wait() would time out before it polled.
    limit_ = std::max(idleLimit, std::chrono::milliseconds(1));
    timedOut_ = false;
    lastUnsent_ = 0;
    touch();
}

void Link::touch() {
    last_ = Clock::now();
}

void Link::track(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    // An abort that came before this socket existed still reaches it.
    if (aborted_)
        ::shutdown(fd, SHUT_RDWR);
}

void Link::untrack(int fd) {
    std::lock_guard lock(mutex_);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
}

long Link::unsentBytes() {
    std::lock_guard lock(mutex_);
    long total = 0;
    for (int fd : fds_) {
        int unsent = 0;
        if (ioctl(fd, SIOCOUTQ, &unsent) == 0)
            total += unsent;
    }
    return total;
}

Io Link::wait(pollfd* fds, int n) {
    pollfd all[8];
    n = std::min(n, 7);
    while (true) {
        if (aborted_)
            return Io::Aborted;
        const long unsent = unsentBytes();
        // A change either way is progress: with 9000 bytes unsent before and 6000 now, the idle
        // time starts again from zero.
        if (unsent != lastUnsent_) {
            lastUnsent_ = unsent;
            touch();
        }
        const auto idle = Clock::now() - last_;
        if (idle >= limit_) {
            timedOut_ = true;
            return Io::TimedOut;
        }
        // The cast drops part of a millisecond, so one is added: with 0.4 ms left, a time-out of 0
        // would make the loop spin until the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit_ - idle) +
                    std::chrono::milliseconds(1);
        // A shrinking queue need not raise an event the caller polls for, so without the shorter
        // sleep a slow peer's progress could go unseen until the limit.
        if (unsent > 0)
            left = std::min<std::chrono::milliseconds>(left, DrainTick);
        for (int i = 0; i < n; ++i) {
            all[i] = fds[i];
            all[i].revents = 0;
        }
        all[n] = {wake_, POLLIN, 0};
        const int r = ::poll(all, static_cast<nfds_t>(n + 1), static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR)
            return Io::Failed;
        // Looked at before the events, because abort() also shuts the sockets down and that would
        // pass for the peer's doing.
        if (aborted_)
            return Io::Aborted;
        bool any = false;
        for (int i = 0; i < n; ++i) {
            fds[i].revents = all[i].revents;
            any = any || all[i].revents != 0;
        }
        if (any)
            return Io::Ok;
    }
}

// --- Channel

Io Channel::connect(const sockaddr* addr, socklen_t len, std::string& err) {
    close();
    errno_ = 0;
    fd_ = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        err = strerror(errno);
        return Io::Failed;
    }
    link_.track(fd_);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    want_ = POLLOUT;
    if (::connect(fd_, addr, len) == 0)
        return Io::Ok;
    if (errno != EINPROGRESS) {
        errno_ = errno;
        err = strerror(errno_);
        close();
        return Io::Failed;
    }
    while (true) {
        pollfd p{fd_, POLLOUT, 0};
        const Io w = link_.wait(&p, 1);
        if (w != Io::Ok) {
            close();
            return w;
        }
        // poll only tells that the attempt is over; SO_ERROR tells how it went.
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &sl);
        if (soerr == 0 && (p.revents & POLLOUT)) {
            link_.touch();
            want_ = POLLOUT;
            return Io::Ok;
        }
        if (soerr != 0 || (p.revents & (POLLERR | POLLHUP))) {
            const int why = soerr ? soerr : ECONNREFUSED;
            err = strerror(why);
            close();
            errno_ = why;
            // The shutdown made by abort() can look like a failed connect, so the flag decides
            // which it was.
            return link_.aborted() ? Io::Aborted : Io::Failed;
        }
    }
}

void Channel::adopt(int fd) {
    close();
    // From here the channel owns the descriptor and close() closes it, whoever made it.
    fd_ = fd;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    link_.track(fd_);
    want_ = POLLOUT;
}

// Needs an open socket without TLS on it. After false, a TLS object may remain in ssl_ until
// close() frees it.
bool Channel::startTls(SSL_CTX* ctx, const std::string& sni, SSL_SESSION* resume) {
    ERR_clear_error();
    ssl_ = SSL_new(ctx);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1)
        return false;
    // Partial writes let SSL_write return after a record instead of the whole buffer, so long
    // writes show progress. The other mode lets a retry bring the same bytes from another address.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!sni.empty())
        SSL_set_tlsext_host_name(ssl_, sni.c_str());
    if (resume)
        SSL_set_session(ssl_, resume);
    SSL_set_connect_state(ssl_);
    want_ = POLLOUT;
    return true;
}

Io Channel::stepTls(std::string& err) {
    const NoSigpipe guard;
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
        link_.touch();
        want_ = POLLOUT;
        return Io::Ok;
    }
    switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
        want_ = POLLIN;
        return Io::Closed;
    case SSL_ERROR_WANT_WRITE:
        want_ = POLLOUT;
        return Io::Closed;
    case SSL_ERROR_SYSCALL:
        err = errno ? strerror(errno) : "the connection was closed";
        if (std::string s = sslErrorText(); !s.empty())
            err = s;
        return Io::Failed;
    default:
        err = sslErrorText();
        if (err.empty())
            err = "handshake failed";
        return Io::Failed;
    }
}

Io Channel::handshake(SSL_CTX* ctx, const std::string& sni, SSL_SESSION* resume, std::string& err) {
    if (!startTls(ctx, sni, resume)) {
        err = sslErrorText();
        return Io::Failed;
    }
    while (true) {
        const Io step = stepTls(err);
        if (step != Io::Closed)
            return step;
        pollfd p{fd_, want_, 0};
        const Io w = link_.wait(&p, 1);
        if (w != Io::Ok)
            return w;
        link_.touch(); // each flight of the handshake moves
    }
}

// Must run right after the failed call, as SSL_get_error also looks at the thread's error queue
// and the system error is read from errno. A read may want POLLOUT and a write POLLIN, because TLS
// has messages of its own to exchange.
ssize_t Channel::sslResult(int r, const char* what) {
    switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
        want_ = POLLIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        want_ = POLLOUT;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        if (errno == 0 && ERR_peek_error() == 0 && std::string(what) == "read")
            return 0; // closed without close_notify: an end all the same
        error_ = errno ? strerror(errno) : "the connection was closed";
        return -2;
    default:
        error_ = sslErrorText();
        return -2;
    }
}

ssize_t Channel::readSome(char* buf, size_t size) {
    if (fd_ < 0)
        return -2;
    if (ssl_) {
        const NoSigpipe guard;
        // Both are cleared so that an error left by an earlier call is not taken for this one's.
        ERR_clear_error();
        errno = 0;
        const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        if (r > 0) {
            link_.touch();
            return r;
        }
        return sslResult(r, "read");
    }
    const ssize_t r = ::recv(fd_, buf, size, 0);
    if (r > 0) {
        link_.touch();
        return r;
    }
    if (r == 0)
        return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        want_ = POLLIN;
        return -1;
    }
    error_ = strerror(errno);
    return -2;
}

ssize_t Channel::writeSome(const char* buf, size_t size) {
    if (fd_ < 0)
        return -2;
    // The one case that returns 0, so a caller with bytes to send never sees it.
    if (size == 0)
        return 0;
    if (ssl_) {
        const NoSigpipe guard;
        ERR_clear_error();
        errno = 0;
        const int r = SSL_write(ssl_, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        if (r > 0) {
            link_.touch();
            return r;
        }
        const ssize_t res = sslResult(r, "write");
        // The peer's close_notify is a clean end for a reader, but here bytes are left that were
        // not taken, so it counts as broken.
        return res == 0 ? -2 : res;
    }
    const ssize_t r = ::send(fd_, buf, size, MSG_NOSIGNAL);
    if (r > 0) {
        link_.touch();
        return r;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        want_ = POLLOUT;
        return -1;
    }
    error_ = r < 0 ? strerror(errno) : "the connection was closed";
    return -2;
}

Io Channel::writeAll(const std::string& bytes, std::string& err) {
    size_t done = 0;
    while (done < bytes.size()) {
        // After a would-block `done` has not moved, so the same bytes are offered again, as
        // SSL_write requires of a retry.
        const ssize_t n = writeSome(bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == -2) {
            err = error_;
            return link_.aborted() ? Io::Aborted : Io::Closed;
        }
        pollfd p{fd_, want_, 0};
        const Io w = link_.wait(&p, 1);
        if (w != Io::Ok)
            return w;
    }
    return Io::Ok;
}

Io Channel::shutdownWrite() {
    if (fd_ < 0)
        return Io::Failed;
    if (ssl_) {
        // close_notify first: a full send queue makes it wait for room.
        while (true) {
            const NoSigpipe guard;
            ERR_clear_error();
            const int r = SSL_shutdown(ssl_);
            // 0 means our close_notify is out and the peer's has not come. It is not waited for,
            // so a silent peer cannot hold us here.
            if (r >= 0)
                break;
            const int e = SSL_get_error(ssl_, r);
            if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ)
                break; // the TCP end still tells the peer
            pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            const Io w = link_.wait(&p, 1);
            if (w != Io::Ok)
                return w;
        }
        ERR_clear_error();
    }
    ::shutdown(fd_, SHUT_WR);
    // The descriptor stays open and tracked: replies can still be read, and bytes left in the send
    // queue count as progress in later waits.
    return Io::Ok;
}

void Channel::close() {
    if (ssl_) {
        // Taken as shut down properly: else OpenSSL marks the session it
        // resumed (the control connection's) as never to be resumed again,
        // and a server that demands resumption refuses every later store.
        SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        // Untracked before it is closed: the number may be reused at once, and abort() would then
        // shut down an unrelated socket.
        link_.untrack(fd_);
        ::close(fd_);
        fd_ = -1;
    }
    // errno_ is kept, so lastErrno() still answers after a failed connect() has closed the socket.
    want_ = POLLIN;
    error_.clear();
}

} // namespace ftp::detail

/*
 * Moves bytes over non-blocking sockets, plain or TLS, and does all waiting in one place. Channel
 * tries an operation and, when it would block, notes in want_ which event it needs; the caller
 * then goes through Link::wait(), which also watches for abort() and the idle limit. Bytes moved
 * call touch() and so restart the idle clock. The Link keeps a list of open sockets so that
 * abort() can shut them down from another thread.
 */
#include "ftp/FtpLink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>


namespace ftp::detail {

namespace {

using Clock = std::chrono::steady_clock;
using sock::NoSigpipe;

// While the kernel holds unsent bytes, how often their count is looked at.
constexpr auto DrainTick = std::chrono::milliseconds(50);

} // namespace

// Empties OpenSSL's error queue for this thread, so nothing stale is left for the next call. The
// result is empty when no error was queued.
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

Link::Link() : wake_(sock::wakeOpen()) {}

Link::~Link() {
    sock::wakeClose(wake_);
}

void Link::abort() {
    // The flag is set before the lock is taken. A socket tracked at the same moment is then either
    // in the list below already, or track() sees the flag and shuts it down itself.
    aborted_ = true;
    std::lock_guard lock(mutex_);
    for (int fd : fds_)
        sock::shutdownBoth(fd);
    sock::wakeSignal(wake_);
}

void Link::clearAbort() {
    std::lock_guard lock(mutex_);
    // Without the drain, the signal of the last abort would keep waking later waits.
    sock::wakeDrain(wake_);
    aborted_ = false;
}

void Link::start(std::chrono::milliseconds idleLimit) {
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
        sock::shutdownBoth(fd);
}

void Link::untrack(int fd) {
    std::lock_guard lock(mutex_);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
}

long Link::unsentBytes() {
    std::lock_guard lock(mutex_);
    long total = 0;
    for (int fd : fds_)
        total += sock::unsent(fd);
    return total;
}

// Returns Ok once any of the descriptors has an event, with revents filled in. The limit counts
// time without progress, not the length of this call, so a wait can begin with part of it already
// used up.
Io Link::wait(pollfd* fds, int n) {
    pollfd all[8];
    // The last slot is kept for the wake-up descriptor, so no more than seven of the caller's are
    // watched.
    n = std::min(n, 7);
    while (true) {
        if (aborted_)
            return Io::Aborted;
        const long unsent = unsentBytes();
        // A changed count of unsent bytes means the peer is still taking data, even while no
        // socket reports an event. Going from 40000 to 30000 restarts the idle clock.
        if (unsent != lastUnsent_) {
            lastUnsent_ = unsent;
            touch();
        }
        const auto idle = Clock::now() - last_;
        if (idle >= limit_) {
            timedOut_ = true;
            return Io::TimedOut;
        }
        // The cast rounds down, so one millisecond is added to make sure poll() sleeps past the
        // limit. With 1099.7 ms left it waits 1100, not 1099.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit_ - idle) +
                    std::chrono::milliseconds(1);
        // A shrinking send queue raises no event by itself, so the count has to be looked at again
        // every DrainTick.
        if (unsent > 0)
            left = std::min<std::chrono::milliseconds>(left, DrainTick);
        for (int i = 0; i < n; ++i) {
            all[i] = fds[i];
            all[i].revents = 0;
        }
        all[n] = {wake_, POLLIN, 0};
        const int r = sock::poll(all, n + 1, static_cast<int>(left.count()));
        if (r < 0 && sock::lastError() != EINTR)
            return Io::Failed;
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
    fd_ = sock::open(addr->sa_family);
    if (fd_ < 0) {
        err = sock::errorText(sock::lastError());
        return Io::Failed;
    }
    // Tracked before connecting, so that an abort also ends an attempt still in progress.
    link_.track(fd_);
    sock::noDelay(fd_);
    want_ = POLLOUT;
    const int started = sock::connectStart(fd_, addr, len);
    if (started == 0) {
        sock::boundSendBuffer(fd_);
        return Io::Ok;
    }
    if (started != EINPROGRESS) {
        errno_ = started;
        err = sock::errorText(errno_);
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
        // A failed connect can wake the poll as well, so the socket's pending error decides, not
        // the event alone.
        const int soerr = sock::pendingError(fd_);
        if (soerr == 0 && (p.revents & POLLOUT)) {
            link_.touch();
            want_ = POLLOUT;
            sock::boundSendBuffer(fd_);
            return Io::Ok;
        }
        if (soerr != 0 || (p.revents & (POLLERR | POLLHUP))) {
            // An error event without a pending error still needs a reason to report, and is taken
            // as a refusal.
            const int why = soerr ? soerr : ECONNREFUSED;
            err = sock::errorText(why);
            close();
            errno_ = why;
            return link_.aborted() ? Io::Aborted : Io::Failed;
        }
    }
}

// Takes over an already connected socket: from here on close() closes it. Any connection this
// channel had is closed first.
void Channel::adopt(int fd) {
    close();
    fd_ = fd;
    sock::setNonBlocking(fd_);
    sock::noDelay(fd_);
    sock::boundSendBuffer(fd_);
    link_.track(fd_);
    want_ = POLLOUT;
}

bool Channel::startTls(SSL_CTX* ctx, const std::string& sni, SSL_SESSION* resume) {
    ERR_clear_error();
    ssl_ = SSL_new(ctx);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1)
        return false;
    // Partial writes let SSL_write() return once some of the data has gone, as a plain send does.
    // The moving buffer allows a retry from another address than the first attempt used.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!sni.empty())
        SSL_set_tlsext_host_name(ssl_, sni.c_str());
    if (resume)
        SSL_set_session(ssl_, resume);
    SSL_set_connect_state(ssl_);
    want_ = POLLOUT;
    return true;
}

// One try at the handshake, without waiting. Closed does not mean an end here but "not finished":
// want_ then names the event to wait for before the next call. Ok and Failed are final.
Io Channel::stepTls(std::string& err) {
    const NoSigpipe guard;
    // SSL_get_error() also looks at the thread's error queue, so an entry left by an earlier call
    // could be taken for a failure of this one.
    ERR_clear_error();
    sock::clearError();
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
        err = sock::lastError() ? sock::errorText(sock::lastError()) : "the connection was closed";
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

// Maps a failed TLS call onto the results the plain socket path uses: -1 means try again after
// want_, 0 the end of the stream, -2 an error.
ssize_t Channel::sslResult(int r, const char* what) {
    switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
        // A TLS read may need to write and a TLS write may need to read, so the event follows
        // OpenSSL's answer and not the direction of the call.
        want_ = POLLIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        want_ = POLLOUT;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        if (sock::lastError() == 0 && ERR_peek_error() == 0 && std::string(what) == "read")
            return 0; // closed without close_notify: an end all the same
        error_ = sock::lastError() ? sock::errorText(sock::lastError()) : "the connection was closed";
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
        ERR_clear_error();
        sock::clearError();
        // The length is an int in OpenSSL, hence the cap; the caller sees a short read and simply
        // calls again.
        const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        if (r > 0) {
            link_.touch();
            return r;
        }
        return sslResult(r, "read");
    }
    const ssize_t r = sock::recvSome(fd_, buf, size);
    if (r > 0) {
        link_.touch();
        return r;
    }
    if (r == 0)
        return 0;
    const int e = sock::lastError();
    if (sock::wouldBlock(e)) {
        want_ = POLLIN;
        return -1;
    }
    error_ = sock::errorText(e);
    return -2;
}

ssize_t Channel::writeSome(const char* buf, size_t size) {
    if (fd_ < 0)
        return -2;
    if (size == 0)
        return 0;
    if (ssl_) {
        const NoSigpipe guard;
        ERR_clear_error();
        sock::clearError();
        const int r = SSL_write(ssl_, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        if (r > 0) {
            link_.touch();
            return r;
        }
        const ssize_t res = sslResult(r, "write");
        // A peer that has ended the stream is an ordinary end for a reader, but a failure for a
        // writer with bytes left to send.
        return res == 0 ? -2 : res;
    }
    const ssize_t r = sock::sendSome(fd_, buf, size);
    if (r > 0) {
        link_.touch();
        return r;
    }
    const int e = r < 0 ? sock::lastError() : 0;
    if (r < 0 && sock::wouldBlock(e)) {
        want_ = POLLOUT;
        return -1;
    }
    error_ = r < 0 ? sock::errorText(e) : "the connection was closed";
    return -2;
}

// Loops over partial writes until everything is handed over, waiting whenever there is no room. On
// a failure part of the bytes may already have gone, so repeating the whole call could send them
// twice.
Io Channel::writeAll(const std::string& bytes, std::string& err) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = writeSome(bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == -2) {
            err = error_;
            // An abort shuts the socket down under the write, which then fails like a lost
            // connection.
            return link_.aborted() ? Io::Aborted : Io::Closed;
        }
        pollfd p{fd_, want_, 0};
        const Io w = link_.wait(&p, 1);
        if (w != Io::Ok)
            return w;
    }
    return Io::Ok;
}

// Ends only our sending direction, so the peer sees the end of the data. The descriptor stays open
// until close().
Io Channel::shutdownWrite() {
    if (fd_ < 0)
        return Io::Failed;
    if (ssl_) {
        // close_notify first: a full send queue makes it wait for room.
        while (true) {
            const NoSigpipe guard;
            ERR_clear_error();
            const int r = SSL_shutdown(ssl_);
            // 0 means our close_notify is out and the peer's has not come yet. That is enough
            // here, so its answer is not waited for.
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
    sock::shutdownWrite(fd_);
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
        // Off the list before the number is freed: the system may hand it out again at once, and
        // abort() would then shut down a socket that is not this one.
        link_.untrack(fd_);
        sock::close(fd_);
        fd_ = -1;
    }
    want_ = POLLIN;
    error_.clear();
}

} // namespace ftp::detail

#pragma once
// The sockets of our own FTP dialogue and how the pass thread waits on them.
// Every socket is non-blocking; a wait ends at once when Abort() is called
// from another thread (an eventfd wakes the poll), and when nothing has moved
// for the idle limit: no dialogue line, no handshake step, no byte taken by
// the peer (bytes the kernel still holds for the peer count as they drain).
// Private to ftp/.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ftp/FtpSocket.h"

namespace ftp::detail {

enum class Io { Ok, Aborted, TimedOut, Failed, Closed };

class Link {
public:
    Link();
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Any thread: the blocked wait, and every later one, end at once; every
    // tracked socket is shut down.
    void abort();
    bool aborted() const { return aborted_; }
    // Pass thread, at Connect(): a fresh start after an earlier abort.
    void clearAbort();

    // Pass thread. An operation begins: the idle clock starts.
    void start(std::chrono::milliseconds idleLimit);
    void touch();
    bool timedOut() const { return timedOut_; }
    std::chrono::milliseconds limit() const { return limit_; }

    // Abort() shuts tracked sockets down; their unsent bytes count as progress.
    void track(int fd);
    void untrack(int fd);

    // Waits until one of `fds` has an event (their revents set), the
    // operation is aborted or times out.
    Io wait(pollfd* fds, int n);

private:
    long unsentBytes();

    int wake_ = -1;
    std::atomic<bool> aborted_{false};
    bool timedOut_ = false;
    std::chrono::milliseconds limit_{15000};
    std::chrono::steady_clock::time_point last_{};
    long lastUnsent_ = 0;
    std::mutex mutex_; // guards fds_ against abort()
    std::vector<int> fds_;
};

// One TCP connection, with TLS on it once handshake() has run. The I/O
// primitives never block; the helpers that wait do so through the link.
class Channel {
public:
    explicit Channel(Link& link) : link_(link) {}
    ~Channel() { close(); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // TCP connect; `err` is the system's reason on failure.
    Io connect(const sockaddr* addr, socklen_t len, std::string& err);
    // Takes a socket accepted or made elsewhere.
    void adopt(int fd);
    // TLS client handshake; `sni` may be empty, `resume` null.
    Io handshake(SSL_CTX* ctx, const std::string& sni, SSL_SESSION* resume, std::string& err);
    // One step of a handshake begun by startTls(): Ok when done, Closed while
    // it wants more (see events()), Failed with `err`.
    bool startTls(SSL_CTX* ctx, const std::string& sni, SSL_SESSION* resume);
    Io stepTls(std::string& err);

    // > 0 bytes, 0 end of stream, -1 would block (see events()), -2 broken.
    ssize_t readSome(char* buf, size_t size);
    ssize_t writeSome(const char* buf, size_t size);
    Io writeAll(const std::string& bytes, std::string& err);
    // What a poll on this channel waits for after a call would block.
    short events() const { return want_; }

    // TLS close_notify, then the write side of TCP: the peer sees the end.
    Io shutdownWrite();
    void close();

    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    SSL* ssl() const { return ssl_; }
    std::string lastError() const { return error_; }
    int lastErrno() const { return errno_; } // of a failed connect()

private:
    ssize_t sslResult(int r, const char* what);

    Link& link_;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    short want_ = POLLIN;
    std::string error_;
    int errno_ = 0;
};

// OpenSSL's reason for the last failure on this thread ("" when none).
std::string sslErrorText();

} // namespace ftp::detail

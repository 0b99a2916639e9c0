#include "ftp/FtpSocket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include <windows.h>

namespace ftp::sock {

namespace {

SOCKET s(int fd) {
    return static_cast<SOCKET>(static_cast<unsigned int>(fd));
}

// Winsock needs starting once per process; curl does it for its own
// sockets, ours may come first.
void started() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

int fromWinsock(int e) {
    switch (e) {
    case 0: return 0;
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEINTR: return EINTR;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAENETDOWN: return ENETDOWN;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAENOTCONN: return ENOTCONN;
    case WSAESHUTDOWN: return EPIPE;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAENOTSOCK: return ENOTSOCK;
    case WSAEINVAL: return EINVAL;
    default: return e; // kept as Winsock's, told by errorText()
    }
}

// A socket made by us is not inherited by the programs the tests start.
void notInherited(SOCKET sock) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
}

#ifndef SIO_IDEAL_SEND_BACKLOG_QUERY
#define SIO_IDEAL_SEND_BACKLOG_QUERY _IOR('t', 123, ULONG)
#endif

// What sits in a send buffer cannot be counted here (Winsock has no
// SIOCOUTQ), so the bytes written after the last one the buffer took drain
// in silence, and on a slow link a buffer of megabytes (Linux's, under
// Wine) takes longer than the time-out. Sized to the connection's ideal
// backlog, and followed as that grows, the silence is about a round trip:
// the size Windows gives a socket whose program sets none.
constexpr ULONG kLeastSendBuffer = 64 * 1024;

void followIdealBacklog(SOCKET sock) {
    ULONG ideal = 0;
    DWORD got = 0;
    if (::WSAIoctl(sock, SIO_IDEAL_SEND_BACKLOG_QUERY, nullptr, 0, &ideal, sizeof ideal, &got,
                   nullptr, nullptr) != 0)
        return;
    const int size = int(std::min<ULONG>(std::max(ideal, kLeastSendBuffer), INT_MAX));
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

} // namespace

int open(int family) {
    started();
    const SOCKET sock = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (sock == INVALID_SOCKET)
        return -1;
    setNonBlocking(static_cast<int>(sock));
    return static_cast<int>(sock);
}

void close(int fd) {
    if (fd >= 0)
        ::closesocket(s(fd));
}

void setNonBlocking(int fd) {
    u_long on = 1;
    ::ioctlsocket(s(fd), FIONBIO, &on);
}

void noDelay(int fd) {
    const BOOL one = TRUE;
    ::setsockopt(s(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void resetOnClose(int fd) {
    linger l{1, 0};
    ::setsockopt(s(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

void shutdownWrite(int fd) {
    ::shutdown(s(fd), SD_SEND);
}

void shutdownBoth(int fd) {
    ::shutdown(s(fd), SD_BOTH);
}

int connectStart(int fd, const sockaddr* addr, socklen_t len) {
    if (::connect(s(fd), addr, len) == 0)
        return 0;
    const int e = ::WSAGetLastError();
    return e == WSAEWOULDBLOCK ? EINPROGRESS : fromWinsock(e);
}

int pendingError(int fd) {
    int soerr = 0;
    int sl = sizeof soerr;
    if (::getsockopt(s(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &sl) != 0)
        return lastError();
    return fromWinsock(soerr);
}

int accept(int listener) {
    const SOCKET in = ::accept(s(listener), nullptr, nullptr);
    if (in == INVALID_SOCKET)
        return -1;
    notInherited(in);
    setNonBlocking(static_cast<int>(in));
    return static_cast<int>(in);
}

long recvSome(int fd, char* buf, std::size_t size) {
    const int r = ::recv(s(fd), buf, int(std::min<std::size_t>(size, INT_MAX)), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

long sendSome(int fd, const char* buf, std::size_t size) {
    const int r = ::send(s(fd), buf, int(std::min<std::size_t>(size, INT_MAX)), 0);
    if (r == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        // The buffer is full: the moment its size matters. The error is
        // kept for the caller.
        followIdealBacklog(s(fd));
        ::WSASetLastError(WSAEWOULDBLOCK);
    }
    return r == SOCKET_ERROR ? -1 : r;
}

int poll(pollfd* fds, int n, int timeoutMs) {
    // select(), not WSAPoll(): WSAPoll does not report a failed connect on
    // every Windows version, select() reports it as an exception.
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    int watched = 0;
    for (int i = 0; i < n; ++i) {
        fds[i].revents = 0;
        if (fds[i].fd < 0 || watched >= FD_SETSIZE)
            continue;
        if (fds[i].events & POLLIN)
            FD_SET(s(fds[i].fd), &readable);
        if (fds[i].events & POLLOUT)
            FD_SET(s(fds[i].fd), &writable);
        FD_SET(s(fds[i].fd), &failed);
        ++watched;
    }
    if (watched == 0) {
        ::Sleep(timeoutMs < 0 ? INFINITE : DWORD(timeoutMs));
        return 0;
    }
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int r = ::select(0, &readable, &writable, &failed, timeoutMs < 0 ? nullptr : &tv);
    if (r == SOCKET_ERROR)
        return -1;
    int ready = 0;
    for (int i = 0; i < n; ++i) {
        if (fds[i].fd < 0)
            continue;
        if (FD_ISSET(s(fds[i].fd), &readable))
            fds[i].revents |= POLLIN;
        if (FD_ISSET(s(fds[i].fd), &writable))
            fds[i].revents |= POLLOUT;
        if (FD_ISSET(s(fds[i].fd), &failed))
            fds[i].revents |= POLLERR;
        if (fds[i].revents)
            ++ready;
    }
    return ready;
}

void boundSendBuffer(int fd) {
    followIdealBacklog(s(fd));
}

long unsent(int) {
    // Winsock tells the ideal backlog, not what is still queued.
    return 0;
}

int lastError() {
    return fromWinsock(::WSAGetLastError());
}

void clearError() {
    ::WSASetLastError(0);
    errno = 0;
}

bool wouldBlock(int error) {
    return error == EWOULDBLOCK || error == EAGAIN || error == EINTR || error == EINPROGRESS;
}

std::string errorText(int error) {
    // The C runtime knows none of the socket errors; Linux's words for them.
    switch (error) {
    case ECONNREFUSED: return "Connection refused";
    case ECONNRESET: return "Connection reset by peer";
    case ECONNABORTED: return "Software caused connection abort";
    case ETIMEDOUT: return "Connection timed out";
    case ENETUNREACH: return "Network is unreachable";
    case ENETDOWN: return "Network is down";
    case EHOSTUNREACH: return "No route to host";
    case ENOTCONN: return "Transport endpoint is not connected";
    case EPIPE: return "Broken pipe";
    case EADDRINUSE: return "Address already in use";
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    case EAFNOSUPPORT: return "Address family not supported by protocol";
    case ENOBUFS: return "No buffer space available";
    case EWOULDBLOCK: return "Resource temporarily unavailable";
    case EINPROGRESS: return "Operation now in progress";
    default: break;
    }
    if (error > 0 && error < 100)
        return strerror(error);
    wchar_t* text = nullptr;
    std::string out;
    if (::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                             FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, DWORD(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr) &&
        text) {
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
        out.resize(n > 0 ? std::size_t(n - 1) : 0);
        if (n > 1)
            ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
            out.pop_back();
    }
    ::LocalFree(text);
    return out.empty() ? "socket error " + std::to_string(error) : out;
}

std::string lookupErrorText(int status) {
    // The narrow one: with UNICODE, gai_strerror is the wide one.
    return gai_strerrorA(status);
}

int wakeOpen() {
    started();
    // A datagram socket connected to its own loopback address: a send from
    // any thread makes it readable, as an eventfd's write does.
    const SOCKET sock =
        ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (sock == INVALID_SOCKET)
        return -1;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof self;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&self), len) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
        ::connect(sock, reinterpret_cast<sockaddr*>(&self), len) != 0) {
        ::closesocket(sock);
        return -1;
    }
    setNonBlocking(static_cast<int>(sock));
    return static_cast<int>(sock);
}

void wakeSignal(int wake) {
    if (wake >= 0)
        ::send(s(wake), "w", 1, 0);
}

void wakeDrain(int wake) {
    if (wake < 0)
        return;
    char buf[64];
    while (::recv(s(wake), buf, sizeof buf, 0) > 0) {
    }
}

void wakeClose(int wake) {
    close(wake);
}

NoSigpipe::NoSigpipe() = default;
NoSigpipe::~NoSigpipe() = default;

} // namespace ftp::sock

#pragma once
// BSD sockets for the test fixtures, on Linux as they are and on Windows
// through Winsock. Include it, then call the functions unqualified from
// inside namespace testsupport: there the Windows shims below hide Winsock's
// own spellings (closesocket, WSAPoll, char* options, SOCKET handles).

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

namespace testsupport {

namespace sockets_detail {
inline void start() {
    struct Winsock {
        Winsock() {
            WSADATA data;
            WSAStartup(MAKEWORD(2, 2), &data);
        }
    };
    static Winsock once;
}
} // namespace sockets_detail

// Socket handles fit an int on every Windows in use; the fixtures keep them so.
inline constexpr int SOCK_CLOEXEC = 0;
inline constexpr int MSG_NOSIGNAL = 0;
inline constexpr short POLLRDHUP = POLLHUP;

struct pollfd {
    int fd;
    short events;
    short revents;
};

inline int socket(int domain, int type, int protocol) {
    sockets_detail::start();
    const SOCKET s = ::socket(domain, type, protocol);
    return s == INVALID_SOCKET ? -1 : int(s);
}
inline int close(int fd) {
    return ::closesocket(SOCKET(fd));
}
inline int setsockopt(int fd, int level, int name, const void* value, int length) {
    return ::setsockopt(SOCKET(fd), level, name, static_cast<const char*>(value), length);
}
inline int accept4(int fd, sockaddr* addr, int* length, int /*flags*/) {
    const SOCKET s = ::accept(SOCKET(fd), addr, length);
    return s == INVALID_SOCKET ? -1 : int(s);
}
inline int poll(pollfd* fds, unsigned long n, int timeoutMs) {
    std::vector<WSAPOLLFD> w(n);
    for (unsigned long i = 0; i < n; ++i)
        w[i] = WSAPOLLFD{SOCKET(fds[i].fd), short(fds[i].events & ~POLLHUP), 0};
    const int r = ::WSAPoll(w.data(), n, timeoutMs);
    for (unsigned long i = 0; i < n; ++i)
        fds[i].revents = w[i].revents;
    return r;
}

} // namespace testsupport
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

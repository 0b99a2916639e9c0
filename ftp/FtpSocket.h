#pragma once
// The socket calls of our own FTP dialogue where Linux and Winsock differ,
// one side per platform (FtpSocket.cpp, win/FtpSocket.cpp); the dialogue
// above them is the same on both. Sockets are ints on both sides, as
// OpenSSL's SSL_set_fd takes them; -1 is none. Error codes are errno values
// on both sides (Winsock's are turned into their errno twins), so that the
// dialogue's checks and texts are the same. Private to ftp/.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <sys/types.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

#include <cstddef>
#include <string>

namespace ftp::detail {
#ifdef _WIN32
// Winsock's pollfd holds a SOCKET; the dialogue's hold the int it keeps.
// The POLL* flags are Winsock's.
struct pollfd {
    int fd;
    short events;
    short revents;
};
#else
using ::pollfd;
#endif
} // namespace ftp::detail

namespace ftp::sock {

using detail::pollfd;

// A TCP socket, non-blocking and not inherited by programs we start.
int open(int family);
void close(int fd);
void setNonBlocking(int fd);
void noDelay(int fd);
// The close that follows is seen by the peer as a reset, not as an end.
void resetOnClose(int fd);
void shutdownWrite(int fd);
void shutdownBoth(int fd);

// 0: connected at once; EINPROGRESS: wait for writability, then
// pendingError(); else the error.
int connectStart(int fd, const sockaddr* addr, socklen_t len);
// The socket's pending error (SO_ERROR), 0 when none.
int pendingError(int fd);
// An incoming connection on a listener, non-blocking; -1 when none.
int accept(int listener);

// Bytes moved, 0 at the end of the stream (recv), -1 with lastError().
long recvSome(int fd, char* buf, std::size_t size);
long sendSome(int fd, const char* buf, std::size_t size);

// As poll(): the number of sockets with events, 0 on time-out, -1 with
// lastError(). Entries with fd -1 are passed over.
int poll(pollfd* fds, int n, int timeoutMs);

// Bytes the system holds for the peer, not yet taken; 0 where it does not
// tell (Windows).
long unsent(int fd);
// For a connected socket where unsent() cannot tell: a send buffer that
// drains in about a round trip, so that the silence after the last byte it
// took stays short of the time-out. Nothing where unsent() tells.
void boundSendBuffer(int fd);

// The error of the last failed call on this thread, as an errno value; also
// what OpenSSL's socket calls left. clearError() before a call whose
// failure may leave none.
int lastError();
void clearError();
bool wouldBlock(int error);
std::string errorText(int error);
// The words for a getaddrinfo() status.
std::string lookupErrorText(int status);

// A wake-up another thread can signal, waited on as a socket is (POLLIN):
// an eventfd on Linux, a loopback datagram socket sending to itself on
// Windows. -1 when none could be made.
int wakeOpen();
void wakeSignal(int wake);
void wakeDrain(int wake);
void wakeClose(int wake);

// While one lives, a write to a socket whose peer has gone cannot end the
// program by SIGPIPE (OpenSSL writes with write(), not send()). Windows
// has no such signal.
class NoSigpipe {
public:
    NoSigpipe();
    ~NoSigpipe();
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
#ifndef _WIN32
    sigset_t pipe_, old_;
    bool pendingBefore_ = false;
#endif
};

} // namespace ftp::sock

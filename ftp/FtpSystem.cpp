/*
 * Makes the plain Linux calls behind the client's sockets, upload files, root certificates and
 * known_hosts path. An upload file comes in through OpenUploadFile() or AdoptUploadFile(), which
 * accept regular files only and report the length; then it is read in sequence from where
 * SeekUploadFile() put it, or at an offset.
 */
#include "ftp/FtpSystem.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ftp::sys {

curl_socket_t OpenSocket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int CloseSocket(curl_socket_t s) {
    return ::close(s);
}

void ShutdownSocket(curl_socket_t s, EShut how) {
    ::shutdown(s, how == EShut::Write ? SHUT_WR : SHUT_RDWR);
}

int UnsentBytes(curl_socket_t s) {
    int unsent = 0;
    // A failed query also gives 0, so 0 does not prove that the peer took everything.
    return ioctl(s, SIOCOUTQ, &unsent) == 0 ? unsent : 0;
}

long PortableErrno(long osError) {
    return osError;
}

int OpenUploadFile(const std::string& path, int& fd, std::int64_t& size) {
    // On Linux nobody honours advisory locks, so exclusive use comes down to
    // reading the file as it is; O_NONBLOCK keeps a FIFO from hanging the open.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno;
    struct stat st {};
    // Checked on the open descriptor, not the path, so the answer holds for the very file that
    // will be read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fd = -1;
        return EINVAL;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    size = st.st_size;
    return 0;
}

// On failure the descriptor stays open and remains the caller's. size is written only on success.
int AdoptUploadFile(int fd, std::int64_t& size) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return EINVAL;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    size = st.st_size;
    return 0;
}

long ReadUploadFileAt(int fd, char* buffer, std::size_t want, std::int64_t at) {
    ssize_t n;
    do {
        // pread() leaves the file position alone, so a comparison can run without disturbing
        // ReadUploadFile().
        n = ::pread(fd, buffer, want, off_t(at));
    } while (n < 0 && errno == EINTR);
    return long(n);
}

bool SeekUploadFile(int fd, std::int64_t offset) {
    return ::lseek(fd, off_t(offset), SEEK_SET) == off_t(offset);
}

long ReadUploadFile(int fd, char* buffer, std::size_t want) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, want);
    } while (n < 0 && errno == EINTR);
    return long(n);
}

void CloseUploadFile(int fd) {
    if (fd >= 0)
        ::close(fd);
}

bool LoadSystemRoots(X509_STORE* store) {
    return X509_STORE_set_default_paths(store) == 1;
}

std::string NarrowOpenName(const std::string& path) {
    return path;
}

std::string KnownHostsFile() {
    const char* home = getenv("HOME");
    // An empty HOME counts as none; otherwise the path would become "/.ssh/known_hosts". /dev/null
    // reads as an empty file.
    if (!home || !*home)
        return "/dev/null";
    return std::string(home) + "/.ssh/known_hosts";
}

} // namespace ftp::sys

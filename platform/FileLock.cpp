/*
 * Takes an exclusive flock on a regular file and keeps it while the descriptor stays open, so
 * Unlock, the destructor and move assignment all give it up through closeFile. Lock first drops
 * what the object held, then opens, checks the type and locks. A refusal without waiting keeps the
 * descriptor but leaves held_ false: ReadContents needs just the descriptor, WriteContents needs
 * held_.
 */
#include "platform/FileLock.h"

#include "platform/FileIo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

TFileLock::TFileLock(TFileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, false)) {}

TFileLock& TFileLock::operator=(TFileLock&& other) noexcept {
    if (this != &other) {
        closeFile();
        fd_ = std::exchange(other.fd_, -1);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

TFileLock::~TFileLock() {
    closeFile();
}

void TFileLock::closeFile() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    held_ = false;
}

TFileLock::EResult TFileLock::Lock(const std::string& path, bool wait, int* error) {
    closeFile();
    // Without O_CLOEXEC a program started by exec would inherit the descriptor and could keep the
    // lock alive.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                 S_IRUSR | S_IWUSR);
    if (fd_ < 0) {
        if (error)
            *error = errno;
        return EResult::Failed;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        closeFile();
        if (error)
            *error = kNotRegularFile;
        return EResult::Failed;
    }
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
        held_ = true;
        return EResult::Acquired;
    }
    // Saved first, since closeFile may change errno.
    const int err = errno;
    if (err == EWOULDBLOCK && !wait)
        return EResult::Held;
    closeFile();
    if (error)
        *error = err;
    return EResult::Failed;
}

void TFileLock::Unlock() {
    closeFile();
}

std::string TFileLock::ReadContents() const {
    std::string out;
    if (fd_ < 0)
        return out;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.append(buf, std::size_t(n));
        at += n;
    }
}

bool TFileLock::WriteContents(std::string_view data) {
    // Emptied first so that a shorter text leaves no tail of the old one; a short write returns
    // false with the contents already changed.
    return held_ && ::ftruncate(fd_, 0) == 0 &&
           ::pwrite(fd_, data.data(), data.size(), 0) == ssize_t(data.size());
}

} // namespace platform

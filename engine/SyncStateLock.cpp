#include "engine/SyncStateLock.h"

#include "platform/FileIo.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace SyncState {

namespace {

// The holder writes its PID just after taking the lock; a reader that comes
// in between finds the file empty and looks again shortly.
pid_t readHolder(int fd) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        char buf[32] = {};
        const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        if (n > 0 && buf[n - 1] == '\n')
            return pid_t(std::atol(buf));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

} // namespace

TTargetLock::AcquireResult TTargetLock::Acquire(const std::string& stateFolder,
                                                const TTarget& target) {
    AcquireResult result;
    const std::string fileName = stateFolder + "/" + StateFileName(target) + ".lock";
    if (const int err = platform::ForceDirectories(stateFolder, S_IRWXU)) {
        result.Error =
            "Cannot lock " + fileName + ": its folder cannot be made (" + std::strerror(err) + ")";
        return result;
    }
    if (const std::string why = UnsafeStateFolder(stateFolder); !why.empty()) {
        result.Status = AcquireResult::EStatus::Refused;
        result.Error = why;
        return result;
    }
    // A link planted at this name would have the PID written into its target.
    const int fd =
        ::open(fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
               S_IRUSR | S_IWUSR);
    struct stat st {};
    if (fd < 0 && errno == ELOOP) {
        result.Status = AcquireResult::EStatus::Refused;
        result.Error = "Cannot lock " + fileName +
                       ": it is a symbolic link, which is never followed; remove it";
        return result;
    }
    if (fd < 0) {
        result.Error = "Cannot lock " + fileName + ": " + std::strerror(errno);
        return result;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        result.Status = AcquireResult::EStatus::Refused;
        result.Error = "Cannot lock " + fileName + ": it is not a regular file; remove it";
        return result;
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            result.Status = AcquireResult::EStatus::Held;
            result.HolderPid = readHolder(fd);
        } else {
            result.Error = "Cannot lock " + fileName + ": " + std::strerror(err);
        }
        ::close(fd);
        return result;
    }
    // The line end marks a complete PID for readers.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Should this fail the lock still holds; a refused copy then names no process.
    const bool written =
        ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == ssize_t(pid.size());
    (void)written;
    result.Status = AcquireResult::EStatus::Acquired;
    result.Lock.emplace(TTargetLock(fd, fileName));
    return result;
}

TTargetLock::TTargetLock(TTargetLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), fileName_(std::move(other.fileName_)) {}

TTargetLock& TTargetLock::operator=(TTargetLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        fileName_ = std::move(other.fileName_);
    }
    return *this;
}

TTargetLock::~TTargetLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace SyncState

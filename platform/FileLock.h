#pragma once
// An exclusive lock between processes on a lock file (flock on Linux,
// LockFileEx on Windows), freed by Unlock, by the destructor and by the end
// of the process however it ends. A lock object belongs to one thread at a
// time. On Windows the locked range lies past the file's contents, so that a
// process refused the lock can still read who holds it.

#include <string>
#include <string_view>

namespace platform {

class TFileLock {
public:
    enum class EResult { Acquired, Held, Failed };

    TFileLock() = default;
    TFileLock(TFileLock&& other) noexcept;
    TFileLock& operator=(TFileLock&& other) noexcept;
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;
    ~TFileLock();

    // Opens path (made private to the user when it is created) and takes the
    // lock, waiting for it when wait is true. Held: another process has it
    // (only without wait); the file stays open for ReadContents. Failed: error
    // holds the errno value, ELOOP for a symbolic link (never followed: the
    // holder writes into the file) and kNotRegularFile (FileIo.h) for a
    // folder, FIFO or device.
    EResult Lock(const std::string& path, bool wait, int* error = nullptr);
    void Unlock();
    bool Held() const { return held_; }

    // The whole file, also after Held. "" when there is no open file.
    std::string ReadContents() const;
    // Replaces the contents; while the lock is held. False on failure.
    bool WriteContents(std::string_view data);

private:
    void closeFile();
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    bool held_ = false;
};

} // namespace platform

/*
 * Uses a lock on one byte of an open file to let a single holder at a time in, across processes.
 * Lock opens or creates the file and keeps its handle; ReadContents and WriteContents then work
 * through that same handle, and closing it gives up the lock. A null handle_ means no file is
 * open, while held_ says whether the lock is ours, so a file can be open without being locked.
 */
#include "platform/FileLock.h"

#include "platform/FileIo.h"
#include "platform/win/WinText.h"

#include <cerrno>

#include <utility>
#include <windows.h>

namespace platform {

namespace {

// Far past any contents: LockFileEx keeps others from reading a locked range.
constexpr DWORD kLockOffsetHigh = 0x40000000;

HANDLE asHandle(void* h) {
    return h ? static_cast<HANDLE>(h) : INVALID_HANDLE_VALUE;
}

} // namespace

TFileLock::TFileLock(TFileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), held_(std::exchange(other.held_, false)) {}

TFileLock& TFileLock::operator=(TFileLock&& other) noexcept {
    // Without this test, assigning a lock to itself would close its file and lose the lock.
    if (this != &other) {
        closeFile();
        handle_ = std::exchange(other.handle_, nullptr);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

TFileLock::~TFileLock() {
    closeFile();
}

void TFileLock::closeFile() {
    // Closing the handle releases its locks.
    if (handle_)
        ::CloseHandle(asHandle(handle_));
    handle_ = nullptr;
    held_ = false;
}

TFileLock::EResult TFileLock::Lock(const std::string& path, bool wait, int* error) {
    // A lock already held is given up first, even when path names the same file.
    closeFile();
    // The link itself is opened, never what it leads to.
    const HANDLE h = ::CreateFileW(win::WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error)
            *error = win::LastErrno();
        return EResult::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        ::CloseHandle(h);
        if (error)
            *error = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ELOOP : kNotRegularFile;
        return EResult::Failed;
    }
    handle_ = h;
    OVERLAPPED at{};
    // The locked byte lies at 0x40000000 shifted left by 32, that is 2^62. A range past the end of
    // the file can be locked.
    at.OffsetHigh = kLockOffsetHigh;
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (::LockFileEx(h, flags, 0, 1, 0, &at)) {
        held_ = true;
        return EResult::Acquired;
    }
    const DWORD err = ::GetLastError();
    // The handle stays open here, so the caller can still use ReadContents to see what the holder
    // wrote.
    if (!wait && (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING))
        return EResult::Held;
    closeFile();
    if (error)
        *error = win::ErrnoFromWin32(err);
    return EResult::Failed;
}

void TFileLock::Unlock() {
    closeFile();
}

std::string TFileLock::ReadContents() const {
    std::string out;
    if (!handle_)
        return out;
    char buf[4096];
    for (LONGLONG pos = 0;;) {
        // Each read names its own position, so the handle's file pointer does not matter. At the
        // end of the file ReadFile fails or returns nothing, and both end the loop.
        OVERLAPPED at{};
        at.Offset = DWORD(pos);
        at.OffsetHigh = DWORD(pos >> 32);
        DWORD n = 0;
        if (!::ReadFile(asHandle(handle_), buf, sizeof buf, &n, &at) || n == 0)
            return out;
        out.append(buf, n);
        pos += n;
    }
}

bool TFileLock::WriteContents(std::string_view data) {
    if (!held_)
        return false;
    const HANDLE h = asHandle(handle_);
    OVERLAPPED at{};
    DWORD n = 0;
    LARGE_INTEGER end{};
    end.QuadPart = LONGLONG(data.size());
    // Written from the start, then cut to length: 10 bytes over an old 25 leave 10, not 15 stale
    // ones behind them.
    return ::WriteFile(h, data.data(), DWORD(data.size()), &n, &at) && n == data.size() &&
           ::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
}

} // namespace platform

#include "engine/SyncStateLock.h"

#include "platform/FileIo.h"
#include "platform/Paths.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace SyncState {

namespace {

// The holder writes its PID just after taking the lock; a reader that comes
// in between finds the file empty and looks again shortly.
pid_t readHolder(const platform::TFileLock& lock) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::string text = lock.ReadContents();
        if (!text.empty() && text.back() == '\n')
            return pid_t(std::atol(text.c_str()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

} // namespace

TTargetLock::AcquireResult TTargetLock::Acquire(const std::string& stateFolder,
                                                const TTarget& target) {
    AcquireResult result;
    const std::string fileName =
        stateFolder + platform::PathDelim + StateFileName(target) + ".lock";
    if (const int err = platform::ForceDirectories(stateFolder, 0700)) {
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
    platform::TFileLock lock;
    int err = 0;
    switch (lock.Lock(fileName, false, &err)) {
    case platform::TFileLock::EResult::Held:
        result.Status = AcquireResult::EStatus::Held;
        result.HolderPid = readHolder(lock);
        return result;
    case platform::TFileLock::EResult::Failed:
        if (err == ELOOP || err == platform::kNotRegularFile)
            result.Status = AcquireResult::EStatus::Refused;
        result.Error = "Cannot lock " + fileName + ": " +
                       (err == ELOOP ? "it is a symbolic link, which is never followed; remove it"
                        : err == platform::kNotRegularFile ? "it is not a regular file; remove it"
                                                           : std::strerror(err));
        return result;
    case platform::TFileLock::EResult::Acquired:
        break;
    }
    // The line end marks a complete PID for readers. Should this fail the
    // lock still holds; a refused copy then names no process.
    (void)lock.WriteContents(std::to_string(platform::CurrentProcessId()) + "\n");
    result.Status = AcquireResult::EStatus::Acquired;
    result.Lock.emplace(TTargetLock(std::move(lock), fileName));
    return result;
}

} // namespace SyncState

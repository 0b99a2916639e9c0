#pragma once
// One program per synchronization target.

#include "engine/SyncState.h"
#include "platform/FileLock.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>

namespace SyncState {

// Keeps a second process from synchronizing the same target: an exclusive
// lock (platform::TFileLock) on "<state file name>.lock" in the state folder, with the holder's PID
// written into it. Freed by the destructor and by the death of the process.
// A lock object belongs to one thread at a time.
class TTargetLock {
public:
    struct AcquireResult;

    // Never blocks. Makes the folder (mode 0700) when missing. The lock file
    // is opened without following a link.
    static AcquireResult Acquire(const std::string& stateFolder, const TTarget& target);

    TTargetLock(TTargetLock&& other) noexcept = default;
    TTargetLock& operator=(TTargetLock&& other) noexcept = default;
    TTargetLock(const TTargetLock&) = delete;
    TTargetLock& operator=(const TTargetLock&) = delete;
    ~TTargetLock() = default;

    const std::string& FileName() const { return fileName_; }

private:
    TTargetLock(platform::TFileLock lock, std::string fileName)
        : lock_(std::move(lock)), fileName_(std::move(fileName)) {}
    platform::TFileLock lock_;
    std::string fileName_;
};

struct TTargetLock::AcquireResult {
    // Refused: the state folder is one another user may change, or a link or
    // other non-file lies at the lock's name; nothing was written.
    enum class EStatus { Acquired, Held, Failed, Refused };
    EStatus Status = EStatus::Failed;
    std::optional<TTargetLock> Lock; // when Acquired
    pid_t HolderPid = 0;             // when Held: the other holder (0 if it could not be read)
    std::string Error; // when Failed or Refused: what went wrong, naming the file or folder
};

} // namespace SyncState

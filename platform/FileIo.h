#pragma once
// Reading whole files, writing them so that a crash leaves the old or the
// new contents, never a mix, and making the folders they go in. Errors come back as errno values so
// that each caller words its own message. Thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {

struct TReadOptions {
    bool NoFollow = false;               // a symbolic link at path is not followed: ELOOP
    bool RegularOnly = false;            // anything but a regular file: kNotRegularFile
    std::uint64_t MaxBytes = UINT64_MAX; // a longer file: EFBIG, and out stays empty
};

// ReadWholeFile's answer for a folder, FIFO, device or socket (RegularOnly).
inline constexpr int kNotRegularFile = -1;
// WriteLogAt's answer when the name no longer holds the file it was given.
inline constexpr int kNotTheSameFile = -2;

// Reads the whole file into out. 0 or an errno value (ENOENT: no such file),
// or kNotRegularFile. With RegularOnly the open never blocks (a FIFO with no
// writer) and no terminal is taken.
int ReadWholeFile(const std::string& path, std::string& out, const TReadOptions& options = {});

// Why another user could change what path holds (a folder, or a file), or ""
// when only we and root can: it belongs to another user, or group or others
// may write it (a group that is ours alone aside). Links are followed, and a
// path that cannot be looked at is "". Thread-safe.
std::string OthersMayWrite(const std::string& path);

// A file opened for reading as it is: others may go on reading, writing,
// renaming or deleting it meanwhile. A FIFO or device cannot hang the open.
// One thread at a time.
class TFileReader {
public:
    TFileReader() = default;
    TFileReader(const TFileReader&) = delete;
    TFileReader& operator=(const TFileReader&) = delete;
    ~TFileReader();
    int Open(const std::string& path); // 0 or an errno value
    // Bytes read, 0 at the end, -1 with errno set.
    long Read(char* buffer, std::size_t want);
    void Close();

private:
    int fd_ = -1;
};

// Makes path and its missing parents with the given mode. 0 or an errno value
// (ENOTDIR when a part of it is a file).
int ForceDirectories(const std::string& path, mode_t mode);

struct TAtomicWrite {
    mode_t CreateMode = 0666;        // for open(), so the umask applies
    std::optional<mode_t> ExactMode; // set on the new copy regardless of the umask
    // Called with the complete, synced copy just before the rename; throwing
    // aborts the write (the copy is removed and the exception passes on).
    std::function<void(const std::string& tempPath)> BeforeReplace;
};

// Writes data to a fresh sibling of path ("<path>.tmp-<pid>-<n>"), syncs it,
// renames it over path and syncs the folder. 0 or an errno value; on failure
// path is untouched and the copy removed.
int WriteFileAtomically(const std::string& path, std::string_view data,
                        const TAtomicWrite& how = {});

// The prefix of every copy WriteFileAtomically makes of path in this process
// ("<path>.tmp-<pid>-"); others are left by dead processes or made by live ones.
std::string AtomicCopyPrefix(const std::string& path, pid_t pid);

// The file a replace of path must write: path itself, or the file a symbolic
// link at path leads to, so that the link survives. "" when a link leads nowhere.
std::string ReplaceTarget(const std::string& path);

// 0 when path is a regular file this process may replace and that is not
// marked read-only (a privileged user does not replace such a file either);
// ENOENT when there is no such file; else an errno value (EACCES: refused).
int CheckReplaceable(const std::string& path);

// The permission bits of path, to give a replacing copy; none on Windows,
// where the copy takes the folder's inherited permissions.
std::optional<mode_t> ModeOf(const std::string& path);

// Removes the copies WriteFileAtomically left of path in processes that
// have died (a crash mid-write); copies of live processes stay.
void RemoveDeadAtomicCopies(const std::string& path);

// Renames from to a name that must not exist yet (checked first, then the
// rename: a race with another process is not excluded). 0 or an errno value.
int RenameToFreeName(const std::string& from, const std::string& to);
// Whether the name exists (a link counts, wherever it leads).
bool NameExists(const std::string& path);

// Which file a name holds (links not followed) and how long it is: what a
// writer of a log checks before it writes on.
struct TFileStamp {
    std::uint64_t Device = 0, Index = 0;
    std::uint64_t Size = 0;
};
// 0 or an errno value (ENOENT: no such name), or kNotRegularFile.
int StampOf(const std::string& path, TFileStamp& stamp);
// Writes data at offset into the file at path as a log is written on: the
// name must still hold the file stamp names (else kNotTheSameFile, as when
// it is shorter than offset); what lies beyond offset (a record cut short)
// goes first; the data is synced before it returns. 0 or an errno value.
int WriteLogAt(const std::string& path, const TFileStamp& stamp, std::uint64_t offset,
               std::string_view data);
// Removes the name (a link itself, never what it leads to). 0 or an errno value.
int RemoveFile(const std::string& path);

// This process's id, as AtomicCopyPrefix and lock files name it.
pid_t CurrentProcessId();

// Reads a file that holds secrets. privacy tells whether only this user may
// read it: on Linux by its mode bits and owner; on Windows the file is taken
// as private (a profile folder's ACL keeps other users out). The contents are
// read only for a private file. 0 or an errno value (ENOENT: no such file).
enum class EPrivacy { Private, OthersMayRead, OtherOwner };
int ReadPrivateFile(const std::string& path, std::string& out, EPrivacy& privacy);

// The folder part of a path ("." when there is none, "/" for a root file).
std::string FolderOf(const std::string& path);

} // namespace platform

/*
 * Reads, stamps, writes and replaces files through Win32 calls, turning system errors into
 * errno-style codes with 0 for success. A save goes through a temporary copy beside the target:
 * WriteFileAtomically fills, flushes and closes the copy, then moves it over the old name.
 * RemoveDeadAtomicCopies recognises such copies by the process id in their names and deletes those
 * whose process has ended. Log writes work in two steps: StampOf records a file's identity, and
 * WriteLogAt compares it on the very handle it is about to write through.
 */
#include "platform/FileIo.h"

#include "platform/FileIdentity.h"
#include "platform/win/WinText.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace platform {

using win::LastErrno;
using win::WidePath;

namespace {

// Owns one Win32 handle. Copying is forbidden because two owners would close the same handle
// twice.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
    bool close() {
        // An empty handle counts as closed. The value is forgotten even when CloseHandle fails, so
        // the destructor never tries a second time.
        const bool done = h == INVALID_HANDLE_VALUE || ::CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        return done;
    }
};

int writeAll(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB
        // is offered as 1, 1 and 0.5.
        const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : DWORD(data.size());
        DWORD n = 0;
        if (!::WriteFile(h, data.data(), chunk, &n, nullptr))
            return LastErrno();
        // A success that wrote nothing would otherwise repeat this loop forever.
        if (n == 0)
            return EIO;
        data.remove_prefix(n);
    }
    return 0;
}

bool isDelim(char c) {
    return c == '\\' || c == '/';
}

} // namespace

int ReadWholeFile(const std::string& path, std::string& out, const TReadOptions& options) {
    out.clear();
    // Others may go on writing, renaming or deleting the file meanwhile, as on Linux.
    Handle f(::CreateFileW(WidePath(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS |
                               (options.NoFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                           nullptr));
    if (!f.ok())
        return LastErrno();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(f.h, &info))
        return LastErrno();
    // With NoFollow the handle is on the link itself. This test precedes the folder test, so a
    // link to a folder gives ELOOP, not EISDIR.
    if (options.NoFollow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return ELOOP;
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder at all, which is what makes this
    // distinct answer possible.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return options.RegularOnly ? kNotRegularFile : EISDIR;
    LARGE_INTEGER size{};
    // The size only allows an early refusal and one allocation. If it is unknown or zero, the loop
    // below still reads whatever is there.
    if (::GetFileSizeEx(f.h, &size) && size.QuadPart > 0) {
        if (std::uint64_t(size.QuadPart) > options.MaxBytes)
            return EFBIG;
        out.reserve(std::size_t(size.QuadPart));
    }
    char buf[1 << 16];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(f.h, buf, sizeof buf, &n, nullptr))
            return LastErrno();
        if (n == 0)
            return 0;
        out.append(buf, n);
        // The file may have grown since its size was taken, so the limit is checked on the bytes
        // read. Exactly MaxBytes still passes.
        if (out.size() > options.MaxBytes) {
            out.clear();
            return EFBIG;
        }
    }
}

std::string OthersMayWrite(const std::string&) {
    // A folder's ACL decides on Windows; a profile's folders are the user's.
    return {};
}

TFileReader::~TFileReader() {
    Close();
}

int TFileReader::Open(const std::string& path) {
    // A reader can be opened again: the earlier descriptor is closed first.
    Close();
    const HANDLE h = ::CreateFileW(WidePath(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return LastErrno();
    // On success the descriptor takes over h, and _close ends both. On failure h is still ours to
    // close.
    fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd_ < 0) {
        ::CloseHandle(h);
        return EMFILE;
    }
    return 0;
}

long TFileReader::Read(char* buffer, std::size_t want) {
    // _read returns an int, so the cap of 1 GiB keeps the count in its positive range. A larger
    // request comes back short and the caller has to ask again.
    return ::_read(fd_, buffer, unsigned(want > (1u << 30) ? (1u << 30) : want));
}

void TFileReader::Close() {
    if (fd_ >= 0)
        ::_close(fd_);
    fd_ = -1;
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of("\\/");
    // Without a delimiter, "C:a.txt" gives "C:" and "a.txt" gives ".".
    if (slash == std::string::npos)
        return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
    // "C:\a" lives in "C:\", "\a" in "\".
    if (slash == 0 || (slash == 2 && path[1] == ':'))
        return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

int ForceDirectories(const std::string& path, mode_t /*mode: the folder inherits its ACL*/) {
    const std::wstring w = WidePath(path);
    const DWORD attr = ::GetFileAttributesW(w.c_str());
    // An existing folder is success, and a file standing at the name is ENOTDIR.
    if (attr != INVALID_FILE_ATTRIBUTES)
        return (attr & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ENOTDIR;
    const int err = LastErrno();
    // Only a missing name is worth creating; a refusal such as denied access goes straight back.
    if (err != ENOENT)
        return err;
    std::string parent = FolderOf(path);
    // A doubled delimiter leaves one at the end of the parent: "C:\a\\b" yields "C:\a\", trimmed
    // here to "C:\a". A root such as "C:\" keeps its own.
    while (parent.size() > 3 && isDelim(parent.back()))
        parent.pop_back();
    const bool top = parent == "." || parent.size() <= 3 || parent == path;
    if (!top)
        if (const int e = ForceDirectories(parent, 0))
            return e;
    // Another process may create the folder after the attribute check above, and that is no
    // failure.
    if (!::CreateDirectoryW(w.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return LastErrno();
    return 0;
}

std::string ReplaceTarget(const std::string& path) {
    // The attributes are those of the link, not of its target. Replacing by rename would put a
    // file in place of the link, so the path it leads to is returned; a missing or ordinary path
    // comes back unchanged.
    const DWORD attr = ::GetFileAttributesW(WidePath(path).c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT))
        return RealPath(path);
    return path;
}

int CheckReplaceable(const std::string& path) {
    const std::wstring w = WidePath(path);
    const DWORD attr = ::GetFileAttributesW(w.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES)
        return LastErrno();
    // MoveFileExW does not replace a folder or a read-only file, so both are refused before
    // anything is written.
    if (attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
        return EACCES;
    // Whether the ACL lets us: open for writing, leaving the file to others.
    Handle f(::CreateFileW(w.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return f.ok() ? 0 : EACCES;
}

std::optional<mode_t> ModeOf(const std::string&) {
    return std::nullopt;
}

void RemoveDeadAtomicCopies(const std::string& path) {
    const std::string folder = FolderOf(path);
    const std::size_t cut = path.find_last_of("\\/");
    const std::string prefix = path.substr(cut == std::string::npos ? 0 : cut + 1) + ".tmp-";
    WIN32_FIND_DATAW data{};
    const HANDLE find = ::FindFirstFileExW(WidePath(folder + "\\" + prefix + "*").c_str(),
                                          FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::string entry = win::Narrow(data.cFileName);
        // For "a.txt.tmp-1234-7" the prefix is "a.txt.tmp-", and atol reads 1234 and stops at the
        // dash. The min keeps the pointer inside an entry shorter than the prefix.
        const DWORD pid = DWORD(std::atol(entry.c_str() + std::min(entry.size(), prefix.size())));
        // Zero means that no number followed the prefix. Our own copies are left alone, since
        // another thread may be writing one.
        if (pid == 0 || pid == ::GetCurrentProcessId())
            continue;
        // A process that cannot be opened for lack of rights is alive.
        const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        DWORD code = 0;
        // A process that has ended can still be opened while someone holds a handle to it, hence
        // the exit code. ERROR_INVALID_PARAMETER is the answer for an id that no process has.
        const bool dead = process ? (::GetExitCodeProcess(process, &code) && code != STILL_ACTIVE)
                                  : ::GetLastError() == ERROR_INVALID_PARAMETER;
        if (process)
            ::CloseHandle(process);
        if (dead)
            ::DeleteFileW(WidePath(folder + "\\" + entry).c_str());
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
}

int ReadPrivateFile(const std::string& path, std::string& out, EPrivacy& privacy) {
    privacy = EPrivacy::Private;
    return ReadWholeFile(path, out);
}

pid_t CurrentProcessId() {
    return pid_t(::GetCurrentProcessId());
}

int RenameToFreeName(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing name is refused atomically.
    return ::MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), 0) ? 0 : LastErrno();
}

bool NameExists(const std::string& path) {
    // Links are not followed, so one whose target is gone still counts as existing.
    return ::GetFileAttributesW(WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// The identity and size of an open file; false when it is no plain file.
bool stampOfHandle(HANDLE h, TFileStamp& stamp) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return false;
    // The volume's serial number and the file index together tell one file from another, whatever
    // its name. The index comes in two 32-bit halves: high 1 and low 2 make 4294967298.
    stamp.Device = info.dwVolumeSerialNumber;
    stamp.Index = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.Size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

} // namespace

int StampOf(const std::string& path, TFileStamp& stamp) {
    // Asking for attributes alone works even while another process holds the file without sharing.
    // The flags let folders and links open too, so that they end as kNotRegularFile.
    Handle f(::CreateFileW(WidePath(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr));
    if (!f.ok())
        return LastErrno();
    return stampOfHandle(f.h, stamp) ? 0 : kNotRegularFile;
}

int WriteLogAt(const std::string& path, const TFileStamp& stamp, std::uint64_t offset,
               std::string_view data) {
    // FILE_SHARE_WRITE is left out: the open fails while another writer has the file, and no
    // writer can join until this handle closes.
    Handle f(::CreateFileW(WidePath(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!f.ok()) {
        const int err = LastErrno();
        return err == ENOENT ? kNotTheSameFile : err;
    }
    TFileStamp now;
    // Checked on the open handle, so a rename after this point cannot switch files. With offset
    // 500, a size of 480 is refused, while 520 passes and loses its last 20 bytes below.
    if (!stampOfHandle(f.h, now) || now.Device != stamp.Device || now.Index != stamp.Index ||
        now.Size < offset)
        return kNotTheSameFile;
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    // What lies beyond offset goes, and the data follows at offset.
    if (!::SetFilePointerEx(f.h, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(f.h))
        return LastErrno();
    int err = writeAll(f.h, data);
    if (err == 0 && !::FlushFileBuffers(f.h))
        err = LastErrno();
    if (!f.close() && err == 0)
        err = LastErrno();
    return err;
}

int RemoveFile(const std::string& path) {
    return ::DeleteFileW(WidePath(path).c_str()) ? 0 : LastErrno();
}

// RemoveDeadAtomicCopies builds ".tmp-" and parses the id on its own, so the two must change
// together. "a.txt" and 1234 give "a.txt.tmp-1234-".
std::string AtomicCopyPrefix(const std::string& path, pid_t pid) {
    return path + ".tmp-" + std::to_string(pid) + "-";
}

int WriteFileAtomically(const std::string& path, std::string_view data, const TAtomicWrite& how) {
    // Shared by all threads, so that two saves of one path in this process get different temporary
    // names.
    static std::atomic<unsigned> counter{0};
    const std::string prefix = AtomicCopyPrefix(path, pid_t(::GetCurrentProcessId()));
    std::string temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    int err = 0;
    // CREATE_NEW refuses a name already taken, and only then is the next number tried, up to 100
    // times. Another error ends the loop at once.
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = prefix + std::to_string(counter++);
        h = ::CreateFileW(WidePath(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        err = h == INVALID_HANDLE_VALUE ? LastErrno() : 0;
        if (h == INVALID_HANDLE_VALUE && err != EEXIST)
            break;
    }
    if (h == INVALID_HANDLE_VALUE)
        return err;

    Handle f(h);
    err = writeAll(f.h, data);
    // The copy is on the disk before it takes the name: a crash leaves the
    // old file or the new one.
    if (err == 0 && !::FlushFileBuffers(f.h))
        err = LastErrno();
    // The copy was opened without sharing, so it must be closed before the move below can succeed.
    // An earlier error is kept over one from closing.
    if (!f.close() && err == 0)
        err = LastErrno();
    const std::wstring wtemp = WidePath(temp);
    // Of the mode, only the owner's write bit has an effect here: 0444 makes the copy read-only,
    // 0644 leaves it as it is.
    if (err == 0 && how.ExactMode && !(*how.ExactMode & 0200))
        ::SetFileAttributesW(wtemp.c_str(), FILE_ATTRIBUTE_READONLY);
    if (err != 0) {
        ::DeleteFileW(wtemp.c_str());
        return err;
    }
    if (how.BeforeReplace) {
        // The callback gets the finished, closed copy. If it throws, the copy is deleted, the old
        // file stays and the exception goes on to the caller.
        try {
            how.BeforeReplace(temp);
        } catch (...) {
            ::DeleteFileW(wtemp.c_str());
            throw;
        }
    }
    // A scanner or indexer that has the file open for a moment holds the
    // replace back; a reader that keeps it open makes the save fail, the old
    // file intact.
    const std::wstring wpath = WidePath(path);
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(wtemp.c_str(), wpath.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            break;
        // Taken before DeleteFileW, which may overwrite the last error.
        const DWORD code = ::GetLastError();
        // Twenty retries 25 ms apart, about half a second of waiting in all, and only for errors
        // that may pass.
        if (attempt < 20 && (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION)) {
            ::Sleep(25);
            continue;
        }
        ::DeleteFileW(wtemp.c_str());
        return win::ErrnoFromWin32(code);
    }
    return 0;
}

} // namespace platform

#include "platform/DirSearch.h"

#include "platform/FileIdentity.h"
#include "platform/win/WinText.h"

#include <cerrno>
#include <windows.h>

namespace platform {

struct DirHandle {
    HANDLE find = INVALID_HANDLE_VALUE;
    std::string folder; // ends with "\"
    std::string mask;
    int attr = 0;
    WIN32_FIND_DATAW data{};
    bool havePending = false; // data holds an entry not yet looked at

    DirHandle() = default;
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    ~DirHandle() {
        if (find != INVALID_HANDLE_VALUE)
            ::FindClose(find);
    }
};

namespace {

// FILETIME counts 100 ns from 1601; TFileTime nanoseconds from 1970.
constexpr std::int64_t kEpochDelta = 116444736000000000LL;

TFileTime toFileTime(const FILETIME& ft) {
    const std::int64_t ticks = (std::int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (ticks - kEpochDelta) * 100;
}

bool isLink(const WIN32_FIND_DATAW& d) {
    return (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (d.dwReserved0 == IO_REPARSE_TAG_SYMLINK || d.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

// What the link leads to, as the listing would show it. False when it leads
// nowhere (dangling) or cannot be opened.
bool followLink(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    const HANDLE h = ::CreateFileW(win::WidePath(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    return ok;
}

int advance(TSearchRec& rec) {
    DirHandle& h = *rec.Handle;
    for (;;) {
        if (!h.havePending) {
            if (!::FindNextFileW(h.find, &h.data)) {
                const DWORD err = ::GetLastError();
                return err == ERROR_NO_MORE_FILES ? ENOENT : win::ErrnoFromWin32(err);
            }
        }
        h.havePending = false;
        const WIN32_FIND_DATAW& d = h.data;
        const wchar_t* w = d.cFileName;
        if (w[0] == L'.' && (w[1] == L'\0' || (w[1] == L'.' && w[2] == L'\0')))
            continue;
        std::string name = win::Narrow(w);
        if (!MatchesWildcard(std::string_view(name), h.mask))
            continue;

        DWORD fileAttr = d.dwFileAttributes;
        std::int64_t size = (std::int64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
        FILETIME created = d.ftCreationTime, accessed = d.ftLastAccessTime,
                 written = d.ftLastWriteTime;
        const bool link = isLink(d);
        TFileId id;
        if (link) {
            // The record describes the target, as a followed link does on Linux.
            BY_HANDLE_FILE_INFORMATION info{};
            if (!followLink(h.folder + name, info))
                continue;
            fileAttr = info.dwFileAttributes;
            size = (std::int64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
            created = info.ftCreationTime;
            accessed = info.ftLastAccessTime;
            written = info.ftLastWriteTime;
            id.Device = info.dwVolumeSerialNumber;
            id.Index = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        }
        const bool directory = (fileAttr & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (directory && !(h.attr & faDirectory))
            continue;
        // Only folders need an identity (a walk tells a folder it is already
        // in by it); it costs an open, which a file is spared.
        if (directory && !link && !FileIdOf(h.folder + name, true, id))
            continue;

        int attr = 0;
        if (directory)
            attr |= faDirectory;
        if (fileAttr & FILE_ATTRIBUTE_READONLY)
            attr |= faReadOnly;
        if (fileAttr & FILE_ATTRIBUTE_HIDDEN)
            attr |= faHidden;
        if (fileAttr & FILE_ATTRIBUTE_SYSTEM)
            attr |= faSysFile;
        if (fileAttr & FILE_ATTRIBUTE_ARCHIVE)
            attr |= faArchive;
        // Entries with a special flag come only when that flag is asked for.
        if ((attr & (faHidden | faSysFile | faDirectory)) & ~h.attr)
            continue;

        rec.Name = std::move(name);
        rec.Attr = attr;
        rec.Size = directory ? 0 : size;
        rec.FindData.ftCreationTime = toFileTime(created);
        rec.FindData.ftLastAccessTime = toFileTime(accessed);
        rec.FindData.ftLastWriteTime = toFileTime(written);
        rec.Time = DateTimeToFileDate(FileTimeToDateTime(rec.FindData.ftLastWriteTime));
        rec.FindData.dev = id.Device;
        rec.FindData.ino = id.Index;
        rec.FindData.symlink = link;
        return 0;
    }
}

} // namespace

// A listing here comes with every entry's attributes, times and size: there
// is no status call per entry to wait for on other threads, so the walk
// lists each folder itself.
struct TDirReadAhead::Impl {};
struct TDirReadAhead::TListing {};

TDirReadAhead::TDirReadAhead(unsigned) {}
TDirReadAhead::~TDirReadAhead() = default;
void TDirReadAhead::Expect(const std::vector<std::string>&) {}
std::size_t TDirReadAhead::StatedByHelpers() const {
    return 0;
}
struct TDirReadAhead::TStatRun {};
void TDirReadAhead::Share(const std::vector<std::shared_ptr<TStatRun>>&) {}
void TDirReadAhead::Finish(TStatRun&) {}
void TDirReadAhead::StartHelpers() {}
std::unique_ptr<TDirReadAhead::TListing> TDirReadAhead::Take(const std::string&) {
    return nullptr;
}
void TDirReadAhead::Run() {}

int FindFirst(const std::string& pathMask, int attr, TSearchRec& rec, TDirReadAhead*) {
    FindClose(rec);
    const std::size_t delim = pathMask.find_last_of("\\/:");
    auto handle = std::make_shared<DirHandle>();
    if (delim == std::string::npos) {
        handle->folder = ".\\";
        handle->mask = pathMask;
    } else {
        handle->folder = pathMask.substr(0, delim + 1);
        handle->mask = pathMask.substr(delim + 1);
    }
    handle->attr = attr;
    // Every name is listed and matched here: the system's own matching also
    // matches the short 8.3 names, which the search never shows.
    const std::wstring pattern = win::WidePath(handle->folder + "*");
    handle->find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &handle->data,
                                      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (handle->find == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        return err == ERROR_FILE_NOT_FOUND ? ENOENT : win::ErrnoFromWin32(err);
    }
    handle->havePending = true;
    rec.Handle = std::move(handle);
    const int rc = advance(rec);
    if (rc != 0)
        FindClose(rec);
    return rc;
}

int FindNext(TSearchRec& rec) {
    if (!rec.Handle)
        return EBADF;
    return advance(rec);
}

void FindClose(TSearchRec& rec) {
    rec.Handle.reset();
}

} // namespace platform

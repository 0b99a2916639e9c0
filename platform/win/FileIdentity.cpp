/*
 * Asks Windows which file a path or an open descriptor stands for, and reports its resolved path,
 * its identity (volume serial number plus file index) or its size and times. The path functions
 * open a handle for attributes only and close it before returning, while LookAtDescriptor and
 * LookAgain borrow the descriptor's handle and leave it open. LookAgain needs an earlier look at
 * the same file, because it copies the volume number from there. When a query fails, the caller's
 * id or look is left as it was.
 */
#include "platform/FileIdentity.h"

#include "platform/win/WinText.h"

#include <io.h>
#include <windows.h>
#include <winternl.h>

namespace platform {

namespace {

// Folders open only with backup semantics; sharing everything leaves the
// file to whoever else works on it.
HANDLE openForInfo(const std::string& path, bool follow) {
    // Without follow, the handle is the link itself, so its identity is the link's and not the
    // target's.
    return ::CreateFileW(win::WidePath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                         nullptr);
}

} // namespace

std::string RealPath(const std::string& path) {
    const HANDLE h = openForInfo(path, true);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
    // A short buffer makes the call return the size needed, terminator included; success returns
    // the length without it. A path of 300 characters first gives 301, the buffer grows to 302,
    // and the second call gives 300.
    if (n >= buf.size()) {
        buf.resize(n + 1);
        n = ::GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
    }
    ::CloseHandle(h);
    // Zero is a failure; a length still too large means the path grew between the two calls.
    if (n == 0 || n >= buf.size())
        return {};
    // Once trimmed, "\\?\UNC\server\share" turns into "\\server\share" and "\\?\C:\dir" into
    // "C:\dir". The UNC form is tested first because it also begins with "\\?\".
    buf.resize(n);
    // The "\\?\" form back to the one the user typed.
    if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0)
        buf.replace(0, 8, L"\\\\");
    else if (buf.rfind(L"\\\\?\\", 0) == 0)
        buf.erase(0, 4);
    return win::Narrow(buf);
}

std::string SpellingOnDisk(const std::string& path) {
    std::string real = RealPath(path);
    // A path that cannot be opened, such as a file not yet created, comes back as given.
    return real.empty() ? path : real;
}

bool FileIdOf(const std::string& path, bool follow, TFileId& id) {
    const HANDLE h = openForInfo(path, follow);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    if (!ok)
        return false;
    id.Device = info.dwVolumeSerialNumber;
    // Widened before the shift, or the high half would be lost: high 1 and low 2 give 4294967298.
    id.Index = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

bool IsFolder(const std::string& path) {
    const DWORD attr = ::GetFileAttributesW(win::WidePath(path).c_str());
    if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    // A link to a folder counts when it leads to one.
    return !(attr & FILE_ATTRIBUTE_REPARSE_POINT) || !RealPath(path).empty();
}

} // namespace platform

namespace platform {

namespace {

TFileTime fromFileTime(std::int64_t ticks) {
    constexpr std::int64_t kEpochDelta = 116444736000000000LL; // 1601 to 1970, in 100 ns
    // Ticks 10,000,000 past the delta give 1,000,000,000 ns, one second into 1970; earlier times
    // come out negative.
    return (ticks - kEpochDelta) * 100;
}

} // namespace

bool LookAtDescriptor(int fd, TFileLook& look) {
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    // Two queries, because the first does not report ChangeTime.
    if (!::GetFileInformationByHandle(h, &info) ||
        !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        return false;
    look.Id = {info.dwVolumeSerialNumber,
               (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    // Pipes and consoles are not disk files, so they are not regular.
    look.Regular = ::GetFileType(h) == FILE_TYPE_DISK &&
                   !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    look.Size = std::int64_t((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    look.LastWrite = fromFileTime(basic.LastWriteTime.QuadPart);
    // ChangeTime also moves when only attributes change, which LastWriteTime does not show.
    look.Changed = fromFileTime(basic.ChangeTime.QuadPart);
    return true;
}

bool LookAgain(int fd, const TFileLook& earlier, TFileLook& look) {
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE)
        return false;
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    FILE_INTERNAL_INFORMATION internal{};
    IO_STATUS_BLOCK io{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
        !NT_SUCCESS(
            ::NtQueryInformationFile(h, &io, &internal, sizeof internal, FileInternalInformation)))
        return false;
    // The index GetFileInformationByHandle reports, without its volume query.
    look.Id = {earlier.Id.Device, std::uint64_t(internal.IndexNumber.QuadPart)};
    // Same test as in LookAtDescriptor, so that the two looks can be compared field by field.
    look.Regular = ::GetFileType(h) == FILE_TYPE_DISK && !standard.Directory;
    look.Size = standard.EndOfFile.QuadPart;
    look.LastWrite = fromFileTime(basic.LastWriteTime.QuadPart);
    look.Changed = fromFileTime(basic.ChangeTime.QuadPart);
    return true;
}

} // namespace platform

/*
 * Carries text, paths and errors between the program's UTF-8 and errno side and the UTF-16 calls
 * of Windows. Wide and Narrow are the base: WidePath builds on Wide, and LongRelative asks the
 * system with a WidePath and returns its answer through Narrow. LastErrno puts the thread's last
 * error through the table in ErrnoFromWin32. No state is kept between calls.
 */
#include "platform/win/WinText.h"

#include <cerrno>
#include <windows.h>

namespace platform::win {

std::wstring Wide(std::string_view utf8) {
    // The conversion call fails on a length of 0, so empty text is answered before it.
    if (utf8.empty())
        return {};
    // The first call only measures. With an explicit length no terminator is counted, so n is
    // exactly the size of the result.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(std::size_t(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

std::string Narrow(std::wstring_view utf16) {
    if (utf16.empty())
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(std::size_t(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), out.data(), n, nullptr,
                          nullptr);
    return out;
}

std::wstring WidePath(std::string_view path) {
    std::wstring w = Wide(path);
    for (wchar_t& c : w)
        if (c == L'/')
            c = L'\\';
    const bool drive = w.size() >= 3 && w[1] == L':' && w[2] == L'\\';
    // Text that already begins with "\\?\" is not taken for a share, or it would be prefixed
    // twice. A long "\\srv\dir" becomes "\\?\UNC\srv\dir".
    const bool unc = w.size() >= 2 && w[0] == L'\\' && w[1] == L'\\' && w.rfind(L"\\\\?\\", 0) != 0;
    // Below the limit the plain form is kept: "\\?\" also turns off the
    // folding of "." and "..", which callers may rely on.
    if (w.size() >= MAX_PATH - 12) {
        if (drive)
            w.insert(0, L"\\\\?\\");
        else if (unc)
            w.replace(0, 2, L"\\\\?\\UNC\\");
    }
    return w;
}

std::string LongRelative(const std::string& root, const std::string& relative) {
    if (relative.find('~') == std::string::npos)
        return relative;
    const std::wstring full = WidePath(root + "\\" + relative);
    const DWORD n = ::GetLongPathNameW(full.c_str(), nullptr, 0);
    if (n == 0)
        return relative;
    // The measuring call counts the terminator, a successful filling call does not: for a path of
    // 20 characters n is 21 and got is 20. A got of n or more means the name grew in between.
    std::wstring out(n, L'\0');
    const DWORD got = ::GetLongPathNameW(full.c_str(), out.data(), n);
    if (got == 0 || got >= n)
        return relative;
    out.resize(got);
    // The root as the caller names it; only what lies below it is taken.
    const std::wstring prefix = WidePath(root + "\\");
    if (out.size() <= prefix.size() ||
        ::CompareStringOrdinal(out.data(), int(prefix.size()), prefix.data(), int(prefix.size()),
                               TRUE) != CSTR_EQUAL)
        return relative;
    return Narrow(std::wstring_view(out).substr(prefix.size()));
}

int ErrnoFromWin32(unsigned long code) {
    switch (code) {
    case ERROR_SUCCESS:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NO_MORE_FILES:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_READY:
        return EAGAIN;
    default:
        return EIO;
    }
}

// Call it straight after the failed call: a later system call on the same thread may overwrite the
// code.
int LastErrno() {
    return ErrnoFromWin32(::GetLastError());
}

} // namespace platform::win

#include "platform/OpenBelow.h"

#include "platform/win/WinText.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

// The walk goes through NtCreateFile, the one call that opens a name
// relative to a folder's handle (RootDirectory), as openat does.

namespace platform {

namespace {

constexpr int kMaxLinks = 63; // as the system's own limit on reparse points in a path

struct THandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    THandle() = default;
    explicit THandle(HANDLE handle) : h(handle) {}
    THandle(THandle&& o) noexcept : h(o.h) { o.h = INVALID_HANDLE_VALUE; }
    THandle& operator=(THandle&& o) noexcept {
        std::swap(h, o.h);
        return *this;
    }
    ~THandle() {
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
    HANDLE release() {
        const HANDLE out = h;
        h = INVALID_HANDLE_VALUE;
        return out;
    }
};

// Someone holds the file without sharing: that passes, so the next pass
// tries again (EACCES would refuse it until it changes).
int errnoOf(DWORD code) {
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
        return EBUSY;
    if (code == ERROR_CANT_ACCESS_FILE || code == ERROR_CANT_RESOLVE_FILENAME)
        return ELOOP;
    return win::ErrnoFromWin32(code);
}

bool isDelim(wchar_t c) {
    return c == L'\\' || c == L'/';
}

void pushFront(std::deque<std::wstring>& todo, const std::wstring& path) {
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !isDelim(path[end]))
            ++end;
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        todo.push_front(*it);
}

// Opens name in the folder dir, never following a reparse point at name.
NTSTATUS openIn(HANDLE dir, const std::wstring& name, ACCESS_MASK access, bool openReparse,
                THandle& out) {
    UNICODE_STRING u;
    u.Buffer = const_cast<PWSTR>(name.c_str());
    u.Length = USHORT(name.size() * sizeof(wchar_t));
    u.MaximumLength = u.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &u, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = INVALID_HANDLE_VALUE;
    const NTSTATUS st = ::NtCreateFile(
        &h, access | SYNCHRONIZE, &attributes, &io, nullptr, 0,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
        FILE_SYNCHRONOUS_IO_NONALERT | (openReparse ? FILE_OPEN_REPARSE_POINT : 0), nullptr, 0);
    if (NT_SUCCESS(st))
        out = THandle(h);
    return st;
}

// The handle's path with every link resolved, in the "\\?\" form; "" when
// the system cannot say.
std::wstring finalPath(HANDLE h) {
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
    if (n >= buf.size()) {
        buf.resize(n + 1);
        n = ::GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
    }
    if (n == 0 || n >= buf.size())
        return {};
    buf.resize(n);
    return buf;
}

// Where an absolute path leads, links resolved ("" when it leads nowhere).
std::wstring realPathOf(const std::wstring& path) {
    THandle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return h.h == INVALID_HANDLE_VALUE ? std::wstring() : finalPath(h.h);
}

// The part of path below rootReal ("" for the root itself), letter case
// aside as the file system compares; false when it is not below.
bool below(const std::wstring& path, const std::wstring& rootReal, std::wstring& rest) {
    if (path.size() < rootReal.size() || rootReal.empty())
        return false;
    if (::CompareStringOrdinal(path.data(), int(rootReal.size()), rootReal.data(),
                               int(rootReal.size()), TRUE) != CSTR_EQUAL)
        return false;
    if (path.size() == rootReal.size()) {
        rest.clear();
        return true;
    }
    if (isDelim(rootReal.back())) { // a drive's root
        rest = path.substr(rootReal.size());
        return true;
    }
    if (!isDelim(path[rootReal.size()]))
        return false;
    rest = path.substr(rootReal.size() + 1);
    return true;
}

// The "\\?\C:" or "\\?\UNC\server\share" a "\\?\" path begins with.
std::wstring volumeOf(const std::wstring& path) {
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        std::size_t at = path.find(L'\\', 8);
        at = at == std::wstring::npos ? at : path.find(L'\\', at + 1);
        return path.substr(0, at);
    }
    const std::size_t at = path.find(L'\\', 4);
    return path.substr(0, at);
}

// A symbolic link's or junction's target as the system stores it, with
// whether it is relative to the link's folder. False for other kinds.
bool linkTarget(HANDLE h, std::wstring& target, bool& relative) {
    std::vector<unsigned char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), DWORD(buf.size()),
                           &got, nullptr) ||
        got < 8)
        return false;
    DWORD tag;
    std::memcpy(&tag, buf.data(), sizeof tag);
    // After the tag and the data length: the offsets and lengths of the
    // names (in bytes, from the path buffer), then a symbolic link's flags.
    std::size_t header;
    if (tag == IO_REPARSE_TAG_SYMLINK)
        header = 8 + 12;
    else if (tag == IO_REPARSE_TAG_MOUNT_POINT)
        header = 8 + 8;
    else
        return false;
    if (got < header)
        return false;
    USHORT offset, length;
    std::memcpy(&offset, buf.data() + 8, sizeof offset);
    std::memcpy(&length, buf.data() + 10, sizeof length);
    ULONG flags = 0;
    if (tag == IO_REPARSE_TAG_SYMLINK)
        std::memcpy(&flags, buf.data() + 16, sizeof flags);
    if (header + offset + length > got || length == 0)
        return false;
    target.assign(reinterpret_cast<const wchar_t*>(buf.data() + header + offset),
                  length / sizeof(wchar_t));
    relative = tag == IO_REPARSE_TAG_SYMLINK && (flags & 1) != 0; // SYMLINK_FLAG_RELATIVE
    // The system's own prefix "\??\" is the "\\?\" of the Win32 calls.
    if (target.rfind(L"\\??\\", 0) == 0)
        target[1] = L'\\';
    return true;
}

TOpenedFile descriptorOf(THandle h) {
    TOpenedFile out;
    out.Fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.h), _O_RDONLY | _O_BINARY);
    if (out.Fd < 0)
        out.Error = EMFILE;
    else
        h.release();
    return out;
}

bool isFolder(HANDLE h, DWORD& attributes, DWORD& tag) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info))
        return false;
    attributes = info.FileAttributes;
    tag = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info.ReparseTag : 0;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

} // namespace

TOpenedFile OpenBelow(const std::string& root, const std::string& relative, bool followOutside) {
    return TFolderBelow(root, followOutside).Open(relative);
}

TFolderBelow::TFolderBelow(const std::string& root, bool followOutside)
    : root_(root), followOutside_(followOutside), rootHandle_(INVALID_HANDLE_VALUE) {
    if (followOutside)
        return;
    // The root as named, links included; what is read must lie below where it leads.
    THandle rootHandle(::CreateFileW(win::WidePath(root).c_str(),
                                     FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (rootHandle.h == INVALID_HANDLE_VALUE) {
        error_ = errnoOf(::GetLastError());
        return;
    }
    DWORD attributes = 0, tag = 0;
    if (!isFolder(rootHandle.h, attributes, tag)) {
        error_ = ENOTDIR;
        return;
    }
    rootReal_ = finalPath(rootHandle.h);
    if (rootReal_.empty()) {
        error_ = EIO;
        return;
    }
    rootHandle_ = rootHandle.release();
}

TFolderBelow::~TFolderBelow() {
    if (rootHandle_ != INVALID_HANDLE_VALUE)
        ::CloseHandle(rootHandle_);
}

TOpenedFile TFolderBelow::Open(const std::string& relative) const {
    TOpenedFile out;
    const std::string& root = root_;
    if (followOutside_) {
        std::string path = root;
        if (!path.empty() && path.back() != '\\' && path.back() != '/')
            path += '\\';
        THandle h(::CreateFileW(win::WidePath(path + relative).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (h.h == INVALID_HANDLE_VALUE) {
            out.Error = errnoOf(::GetLastError());
            return out;
        }
        DWORD attributes = 0, tag = 0;
        if (isFolder(h.h, attributes, tag)) {
            out.Error = EISDIR;
            return out;
        }
        return descriptorOf(std::move(h));
    }

    if (rootHandle_ == INVALID_HANDLE_VALUE) {
        out.Error = error_;
        return out;
    }
    const std::wstring& rootReal = rootReal_;
    // The folders walked below the root, whose handle stays this object's.
    std::vector<THandle> stack;
    auto current = [&] { return stack.empty() ? HANDLE(rootHandle_) : stack.back().h; };
    std::wstring rest;
    std::deque<std::wstring> todo;
    pushFront(todo, win::Wide(relative));
    int links = 0;
    while (!todo.empty()) {
        const std::wstring name = std::move(todo.front());
        todo.pop_front();
        if (name == L".")
            continue;
        if (name == L"..") {
            if (stack.empty()) {
                out.Error = EXDEV;
                return out;
            }
            stack.pop_back();
            continue;
        }
        if (name.find(L':') != std::wstring::npos) {
            out.Error = EINVAL; // a stream of a file, not a name
            return out;
        }
        const bool last = todo.empty();
        const ACCESS_MASK access = last ? GENERIC_READ : FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
        THandle h;
        NTSTATUS st = openIn(current(), name, access, true, h);
        if (!NT_SUCCESS(st)) {
            out.Error = errnoOf(::RtlNtStatusToDosError(st));
            return out;
        }
        DWORD attributes = 0, tag = 0;
        bool folder = isFolder(h.h, attributes, tag);
        if (tag != 0) {
            std::wstring target;
            bool fromHere = false;
            if (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT) {
                if (!linkTarget(h.h, target, fromHere)) {
                    out.Error = ELOOP;
                    return out;
                }
                if (++links > kMaxLinks) {
                    out.Error = ELOOP;
                    return out;
                }
                if (fromHere && !target.empty() && isDelim(target[0]))
                    target = volumeOf(rootReal) + target; // "\dir": the root's own drive
                else if (fromHere) {
                    pushFront(todo, target);
                    if (todo.empty()) {
                        out.Error = EISDIR;
                        return out;
                    }
                    continue;
                }
                // Absolute: only a path that names a place below the root is
                // walked, from the root, with every step checked again.
                if (!below(target, rootReal, rest) && !below(realPathOf(target), rootReal, rest)) {
                    out.Error = EXDEV;
                    return out;
                }
                stack.clear();
                pushFront(todo, rest);
                if (todo.empty()) {
                    out.Error = EISDIR; // the link names the root itself
                    return out;
                }
                continue;
            }
            // Another kind (a file kept in the cloud, a deduplicated one):
            // the file itself, as the system opens it.
            st = openIn(current(), name, access, false, h);
            if (!NT_SUCCESS(st)) {
                out.Error = errnoOf(::RtlNtStatusToDosError(st));
                return out;
            }
            folder = isFolder(h.h, attributes, tag);
        }
        // A link the system resolves on its own (Wine's Unix links) shows
        // only in where the handle leads: it must stay below the root. When
        // the system cannot say where (a path past its limits), that is an
        // error of reading, not a place outside.
        const std::wstring where = finalPath(h.h);
        if (where.empty()) {
            out.Error = EIO;
            return out;
        }
        if (!below(where, rootReal, rest)) {
            out.Error = EXDEV;
            return out;
        }
        if (last) {
            if (folder) {
                out.Error = EISDIR;
                return out;
            }
            return descriptorOf(std::move(h));
        }
        if (!folder) {
            out.Error = ENOTDIR;
            return out;
        }
        stack.push_back(std::move(h));
    }
    out.Error = EISDIR; // the path names the root
    return out;
}

} // namespace platform

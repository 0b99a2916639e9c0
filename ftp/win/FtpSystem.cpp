#include "ftp/FtpSystem.h"

#include "platform/ConfigPath.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <io.h>

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

namespace ftp::sys {

namespace {

std::wstring wide(const std::string& utf8) {
    // The length is passed in, so the count has no terminating null; an empty string gives 0 and
    // an empty result.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring w(std::size_t(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), w.data(), n);
    return w;
}

} // namespace

curl_socket_t OpenSocket(int family, int type, int protocol) {
    // Not inherited by the programs we start.
    return ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

int CloseSocket(curl_socket_t s) {
    return ::closesocket(s);
}

// Write ends only the sending side, so what the peer still sends can be read. The socket stays
// allocated until CloseSocket().
void ShutdownSocket(curl_socket_t s, EShut how) {
    ::shutdown(s, how == EShut::Write ? SD_SEND : SD_BOTH);
}

int UnsentBytes(curl_socket_t) {
    return 0;
}

// Winsock numbers these errors differently from errno.h: 10061 comes back as ECONNREFUSED, while a
// code not listed passes through unchanged.
long PortableErrno(long osError) {
    switch (osError) {
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    default:
        return osError;
    }
}

namespace {

// The size of a file on disk; EINVAL for a folder or a device. Its size and
// kind alone: GetFileInformationByHandle would ask for the volume's serial
// too, under Wine a round trip to its mount manager (about 0.7 ms a store).
int sizeOfFile(HANDLE h, std::int64_t& size) {
    FILE_STANDARD_INFO info{};
    if (h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) || info.Directory)
        return EINVAL;
    size = info.EndOfFile.QuadPart;
    return 0;
}

} // namespace

int OpenUploadFile(const std::string& path, int& fd, std::int64_t& size) {
    fd = -1;
    const DWORD attr = ::GetFileAttributesW(wide(path).c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY))
        return EINVAL; // opening it would only say "access denied"
    // Read as it is, as on Linux: others may go on writing, renaming or deleting it.
    const HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    }
    if (sizeOfFile(h, size) != 0) {
        ::CloseHandle(h);
        return EINVAL;
    }
    fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return EMFILE;
    }
    return 0;
}

int AdoptUploadFile(int fd, std::int64_t& size) {
    return sizeOfFile(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), size);
}

namespace {

// Reads through the system's handle, so that a descriptor opened in the C
// runtime's text mode still sends the file's bytes as they are.
long readHandle(int fd, char* buffer, std::size_t want, OVERLAPPED* at) {
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    DWORD n = 0;
    // At most 1 GiB per call, which fits both DWORD and the 32-bit long returned. A caller wanting
    // more has to call again.
    if (!::ReadFile(h, buffer, DWORD(want > 0x40000000 ? 0x40000000 : want), &n, at)) {
        // With an offset, reading at or past the end fails with this error; without one, ReadFile
        // succeeds with 0 bytes. Both return 0.
        if (::GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        errno = EIO;
        return -1;
    }
    return long(n);
}

} // namespace

// On a synchronous handle this also moves the file position, so a sequential read afterwards
// continues from here unless SeekUploadFile() comes first.
long ReadUploadFileAt(int fd, char* buffer, std::size_t want, std::int64_t at) {
    // An offset in OVERLAPPED reads there on a synchronous handle too.
    OVERLAPPED where{};
    where.Offset = DWORD(std::uint64_t(at) & 0xFFFFFFFFu);
    where.OffsetHigh = DWORD(std::uint64_t(at) >> 32);
    return readHandle(fd, buffer, want, &where);
}

bool SeekUploadFile(int fd, std::int64_t offset) {
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    return h != INVALID_HANDLE_VALUE && ::SetFilePointerEx(h, to, nullptr, FILE_BEGIN);
}

long ReadUploadFile(int fd, char* buffer, std::size_t want) {
    return readHandle(fd, buffer, want, nullptr);
}

void CloseUploadFile(int fd) {
    if (fd >= 0)
        ::_close(fd);
}

namespace {

// Every certificate of the system store `name` into store; how many.
int copyStore(const wchar_t* name, X509_STORE* store) {
    HCERTSTORE system = ::CertOpenSystemStoreW(0, name);
    if (!system)
        return 0;
    int added = 0;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = ::CertEnumCertificatesInStore(system, cert)) != nullptr) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* x = d2i_X509(nullptr, &der, long(cert->cbCertEncoded));
        if (!x)
            continue;
        if (X509_STORE_add_cert(store, x) == 1)
            ++added;
        X509_free(x);
    }
    ::CertCloseStore(system, 0);
    return added;
}

} // namespace

bool LoadSystemRoots(X509_STORE* store) {
    // OpenSSL has no default paths on Windows: copy the trusted roots of the
    // system store in, the ones Windows itself checks a certificate against,
    // and the intermediate authorities Windows keeps ("CA"), for servers
    // that send their certificate without its chain, as Windows finds it.
    // A chain must still end at a root of "ROOT": OpenSSL takes no partial
    // chain.
    const int roots = copyStore(L"ROOT", store);
    copyStore(L"CA", store);
    return roots > 0;
}

std::string NarrowOpenName(const std::string& path) {
    const bool ascii = std::all_of(path.begin(), path.end(),
                                   [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (ascii)
        return path;
    const std::wstring w = wide(path);
    const DWORD n = ::GetShortPathNameW(w.c_str(), nullptr, 0);
    if (n > 0) {
        std::wstring shortName(n, L'\0');
        const DWORD got = ::GetShortPathNameW(w.c_str(), shortName.data(), n);
        shortName.resize(got);
        BOOL lossy = FALSE;
        const int len = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, shortName.data(),
                                              int(shortName.size()), nullptr, 0, nullptr, &lossy);
        if (got > 0 && len > 0 && !lossy) {
            std::string out(std::size_t(len), '\0');
            ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, shortName.data(),
                                  int(shortName.size()), out.data(), len, nullptr, nullptr);
            return out;
        }
    }
    // No short name (a file not there yet, or short names off): the code
    // page's best; a key not found is then asked about, never taken.
    const int len = ::WideCharToMultiByte(CP_ACP, 0, w.data(), int(w.size()), nullptr, 0,
                                          nullptr, nullptr);
    std::string out(std::size_t(std::max(len, 0)), '\0');
    if (len > 0)
        ::WideCharToMultiByte(CP_ACP, 0, w.data(), int(w.size()), out.data(), len, nullptr,
                              nullptr);
    return out;
}

std::string KnownHostsFile() {
    return platform::HomeFolder() + "\\.ssh\\known_hosts";
}

} // namespace ftp::sys

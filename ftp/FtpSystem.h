#pragma once
// The system calls the FTP client makes beside curl's own: its sockets, the
// file it uploads, the certificate store and where known_hosts is. One
// version per platform (FtpSystem.cpp, win/FtpSystem.cpp). Thread-safe.

#include <curl/curl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h> // inet_pton, getservbyname
#else
#include <arpa/inet.h>
#include <netdb.h> // getservbyname
#endif

namespace ftp::sys {

curl_socket_t OpenSocket(int family, int type, int protocol);
int CloseSocket(curl_socket_t s);
// Ends sending (how: "write") or both directions ("both").
enum class EShut { Write, Both };
void ShutdownSocket(curl_socket_t s, EShut how);
// Bytes queued in the system's send buffer not yet taken by the peer; 0 where
// the system does not tell (Windows: a closed socket drains on its own).
int UnsentBytes(curl_socket_t s);

// The errno value for a socket error curl reports (CURLINFO_OS_ERRNO): the
// same on Linux, a WSAE... code turned into its errno twin on Windows.
long PortableErrno(long osError);

// Opens a regular file for reading as it is; 0 or an errno value (ENOTSUP
// style refusals as EINVAL: not a regular file).
int OpenUploadFile(const std::string& path, int& fd, std::int64_t& size);
// A descriptor the caller opened: 0 when it is a regular file (its reads
// then block, as a file's do), else EINVAL; size: its length.
int AdoptUploadFile(int fd, std::int64_t& size);
// ::read on fd, EINTR retried: bytes read, 0 at the end, -1 with errno set.
long ReadUploadFile(int fd, char* buffer, std::size_t want);
// Reads at offset at, as ::pread: bytes read, 0 at the end, -1 with errno
// set. On Windows the file position moves too; ReadUploadFile callers seek.
long ReadUploadFileAt(int fd, char* buffer, std::size_t want, std::int64_t at);
// Moves the read position to offset; false when it cannot.
bool SeekUploadFile(int fd, std::int64_t offset);
void CloseUploadFile(int fd);

// The system's trusted root certificates into store: the default OpenSSL
// paths on Linux, the "ROOT" system store on Windows. False when none loaded.
bool LoadSystemRoots(X509_STORE* store);

// The user's known_hosts: ~/.ssh/known_hosts (%USERPROFILE%\.ssh\known_hosts,
// where OpenSSH for Windows keeps it); a file that never exists when there is
// no home folder.
std::string KnownHostsFile();

// The name to give a library that opens files with the narrow C calls
// (libssh2 reads known_hosts so): path itself on Linux; on Windows, where
// those calls take the ANSI code page, the file's short name when path has
// letters the code page cannot spell.
std::string NarrowOpenName(const std::string& path);

} // namespace ftp::sys

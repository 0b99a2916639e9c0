#pragma once
// The server a client talks to, as its HostName and Port settings name it:
// the scheme, host and port, and the URLs curl is given. Private to ftp/.

#include <curl/curl.h>

#include <string>

namespace ftp::detail {

enum class Scheme { Ftp, Explicit, Implicit, Sftp };

// ftpes:// and ftps://: control and data in TLS.
bool isTls(Scheme s);
// The protocol as curl names it in a URL and in its protocol lists.
const char* urlScheme(Scheme s);

struct Endpoint {
    Scheme scheme = Scheme::Ftp;
    std::string host;     // as in the URL ("[::1]" for v6)
    std::string bareHost; // without brackets, for the certificate check
    int port = 0;
    std::string where; // "host:port" for messages
    std::string baseUrl;
};

// Reads "[scheme://]host[:port]" (or "[v6]:port") into `at`; the Port
// setting applies when the field names no port. False with `err` set for a
// field that names no server; nothing has been sent then.
bool parseHost(const std::string& hostName, const std::string& portSetting, Endpoint& at,
               std::string& err);

// The URL whose path curl sends as the STOR argument byte for byte:
// every segment escaped (so ";type=", "#", "?", "%" stay part of the
// name) and a leading %2F for an absolute path. `remote` is not empty.
std::string fileUrl(const Endpoint& at, CURL* easy, const std::string& remote);

} // namespace ftp::detail

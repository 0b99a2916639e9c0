#pragma once
// SFTP for sftp://: the login methods, the host-key check against
// known_hosts and TrustedHostKey, and what SFTP statuses and refusals say
// in FTP's terms. Private to ftp/.

#include "ftp/FtpConnection.h"

#include <curl/curl.h>

#include <string>

namespace ftp::detail {

class Sftp {
public:
    explicit Sftp(Connection& connection) : c(connection) {}
    Sftp(const Sftp&) = delete;
    Sftp& operator=(const Sftp&) = delete;

    // The SSH options of a fresh handle: login methods and the host-key check.
    void configure(CURL* easy);
    // Each operation starts with no key refused.
    void newOperation() { hostKeyRefused = false; }
    // Sets the text and code of a failure that SFTP accounts for (a refused
    // host key or login, a store the server refused); false for any other.
    bool explain(CURLcode result);

private:
    // Pass thread, after the key exchange and before any login.
    static int onHostKey(CURL*, const curl_khkey* known, const curl_khkey* found,
                         curl_khmatch match, void* self);
    bool storeRefused(CURLcode result);

    Connection& c;
    bool hostKeyRefused = false;
    std::string knownHosts;         // the file curl reads
    std::string knownHostsOpenName; // its name as libssh2 opens it
};

} // namespace ftp::detail

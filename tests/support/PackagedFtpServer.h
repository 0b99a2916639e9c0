#pragma once
// ProFTPD or Pure-FTPd from Debian's packages, on 127.0.0.1 and a free port,
// with a configuration of the test's own: one login (user "tester") into a
// fresh root, optionally FTP over TLS (explicit, required on control and
// data). The packages conflict with vsftpd's, so scripts/install-deps
// unpacks them into a folder of their own; the servers start as root and
// change to the ftp user, never as a system service.
//
//   if (auto why = testsupport::PackagedFtpServer::Unavailable(kind); !why.empty()) GTEST_SKIP() <<
//   why; testsupport::PackagedFtpServer server(testsupport::PackagedFtpServer::ProFtpd);
//   client.HostName = server.hostPort(); client.UserName = server.user(); ...

#include "tests/support/Daemon.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <string>

namespace testsupport {

// Where scripts/install-deps unpacks the servers whose packages conflict
// (WENDLEMOOR_SERVERS, else the cache folder).
std::string UnpackedServersFolder();

// What ProFTPD allows here (both on unless a test says otherwise): a rename
// or store over an existing file, and resuming a store (REST, APPE).
struct ProFtpdRules {
    bool allowOverwrite = true;
    bool allowStoreRestart = true;
};

class PackagedFtpServer {
public:
    enum Kind { ProFtpd, PureFtpd };

    using ProFtpdRules = testsupport::ProFtpdRules;

    // certFile/keyFile: FTP over TLS only (AUTH TLS), with that certificate.
    explicit PackagedFtpServer(Kind kind, const std::string& certFile = {},
                               const std::string& keyFile = {}, ProFtpdRules rules = {});
    ~PackagedFtpServer();
    PackagedFtpServer(const PackagedFtpServer&) = delete;
    PackagedFtpServer& operator=(const PackagedFtpServer&) = delete;

    // Why the server cannot run here (not unpacked, not root), or empty.
    static std::string Unavailable(Kind kind);
    static const char* Name(Kind kind) { return kind == ProFtpd ? "ProFTPD" : "Pure-FTPd"; }

    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string user() const { return "tester"; }
    std::string password() const { return "s3cret pass"; }
    // A file under the login's root (owned by the ftp user).
    std::string path(const std::string& rel) const { return root_ / rel; }
    // Makes a folder under the root that the login may write to.
    std::string mkdir(const std::string& rel) const;
    std::string log() const;

private:
    Kind kind_;
    std::string cert_, key_;
    ProFtpdRules rules_;
    TempDir work_{"wendlemoor-pkgftpd"};
    TempDir root_{"wendlemoor-pkgftproot"};
    std::unique_ptr<Daemon> process_;
    int port_ = 0;
};

} // namespace testsupport

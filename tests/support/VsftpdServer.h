#pragma once
// A real vsftpd on 127.0.0.1 speaking FTP over TLS only (plain FTP when no
// certificate is given), with its default
// demand that data connections resume the control connection's TLS session
// (require_ssl_reuse=YES). Started as root with its own configuration on a
// free port; logs in the anonymous user (no system account needed) into a
// fresh root whose www/ folder takes uploads.
//
//   testsupport::VsftpdServer server(tls.cert("good"), tls.key("good"));
//   client.HostName = "ftpes://" + server.hostPort();   // user "anonymous"
//   EXPECT_EQ(server.count("\"USER "), 0);               // its protocol log

#include "tests/support/Daemon.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <string>

namespace testsupport {

class VsftpdServer {
public:
    // implicitTls: TLS from the first byte (ftps://) instead of AUTH TLS.
    // An empty certFile: plain FTP.
    VsftpdServer(const std::string& certFile, const std::string& keyFile, bool implicitTls = false);
    ~VsftpdServer();
    VsftpdServer(const VsftpdServer&) = delete;
    VsftpdServer& operator=(const VsftpdServer&) = delete;

    // Why the server cannot run here (not root, not installed), or empty.
    static std::string Unavailable();

    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string path(const std::string& rel) const { return root_ / rel; }
    std::string log() const;
    int count(const std::string& text) const;
    bool waitFor(const std::string& text, int n = 1, int timeoutMs = 3000) const;

private:
    TempDir work_{"wendlemoor-vsftpd"};
    TempDir root_{"wendlemoor-vsftproot"};
    std::string logPath_;
    std::unique_ptr<Daemon> process_;
    int port_ = 0;
};

} // namespace testsupport

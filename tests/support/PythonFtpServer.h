#pragma once
// twisted's or aioftp's FTP server (Debian's python3-twisted and
// python3-aioftp) on 127.0.0.1 and an ephemeral port, one login into a fresh
// root (tests/support/pyftpservers.py). Neither takes commands sent ahead as
// the others do: twisted fails a store sent together with its passive
// request, aioftp answers commands sent together out of order.
//
//   if (auto why = PythonFtpServer::Unavailable(kind); !why.empty()) GTEST_SKIP() << why;
//   testsupport::PythonFtpServer server(testsupport::PythonFtpServer::Twisted);

#include "tests/support/Daemon.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <string>

namespace testsupport {

class PythonFtpServer {
public:
    enum Kind { Twisted, Aioftp };

    explicit PythonFtpServer(Kind kind);
    ~PythonFtpServer();
    PythonFtpServer(const PythonFtpServer&) = delete;
    PythonFtpServer& operator=(const PythonFtpServer&) = delete;

    // Why the server cannot run here (its package missing), or empty.
    static std::string Unavailable(Kind kind);
    static const char* Name(Kind kind) { return kind == Twisted ? "twisted" : "aioftp"; }

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string user() const { return "tester"; }
    std::string password() const { return "s3cret pass"; }
    std::string path(const std::string& rel) const { return root_ / rel; }

private:
    TempDir root_{"wendlemoor-pyftproot"};
    std::unique_ptr<Daemon> process_;
    int port_ = 0;
};

} // namespace testsupport

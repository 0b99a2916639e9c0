#pragma once
// SFTP servers from Debian's packages on 127.0.0.1 and a free port, each
// serving a fresh root of the test's own:
// - Rclone: `rclone serve sftp` with a password login. Debian's rclone
//   empties a file whenever it is opened for writing; with
//   cacheWrites it writes through its cache and takes writes at an offset.
// - Gesftp: OpenSSH's sshd (unpacked by scripts/install-deps) with
//   gesftpserver as its sftp subsystem. It logs in the user the test runs
//   as, by a key that this object's own ssh-agent holds (SSH_AUTH_SOCK is
//   pointed at it while the object lives), and serves absolute paths:
//   remote(rel) names a file under the root.
//
//   if (auto why = SshSftpServer::Unavailable(kind); !why.empty()) GTEST_SKIP() << why;
//   SshSftpServer server(SshSftpServer::Rclone);
//   client.HostName = "sftp://" + server.hostPort(); client.UserName = server.user(); ...

#include "tests/support/Daemon.h"
#include "tests/support/SshAgent.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <string>

namespace testsupport {

class SshSftpServer {
public:
    enum Kind { Rclone, Gesftp };

    explicit SshSftpServer(Kind kind, bool cacheWrites = false);
    ~SshSftpServer();
    SshSftpServer(const SshSftpServer&) = delete;
    SshSftpServer& operator=(const SshSftpServer&) = delete;

    static std::string Unavailable(Kind kind);
    static const char* Name(Kind kind) { return kind == Rclone ? "rclone" : "gesftpserver"; }

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& user() const { return user_; }
    // Empty for Gesftp: the agent's key logs in.
    const std::string& password() const { return password_; }
    const std::string& knownHostsFile() const { return knownHosts_; }
    // A file under the root, on this machine's disk.
    std::string path(const std::string& rel) const { return root_ / rel; }
    // The same file as the server names it.
    std::string remote(const std::string& rel) const;
    std::string log() const;

private:
    Kind kind_;
    TempDir work_{"wendlemoor-sshd"};
    TempDir root_{"wendlemoor-sshroot"};
    std::string user_, password_, knownHosts_;
    std::unique_ptr<SshAgent> agent_;
    std::unique_ptr<Daemon> process_;
    int port_ = 0;
};

} // namespace testsupport

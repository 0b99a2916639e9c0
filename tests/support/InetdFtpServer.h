#pragma once
// FTP servers that run one process per connection, from Debian's packages
// (unpacked by scripts/install-deps, since they conflict with vsftpd's):
// GNU inetutils ftpd and netkit's ftpd-ssl. tests/support/inetd.py accepts
// on 127.0.0.1 and a free port and starts the server for each connection.
// Both take the anonymous login only here and put it into the "ftp" user's
// home; this object makes a folder of its own there (folder(), "/" plus a
// unique name, writable by the ftp user) and removes it when it goes.
//
//   if (auto why = InetdFtpServer::Unavailable(kind); !why.empty()) GTEST_SKIP() << why;
//   InetdFtpServer server(InetdFtpServer::Inetutils);
//   client.HostName = server.hostPort(); // anonymous: no user name
//   client.HostFileName = server.folder() + "/a.txt"; ... readFile(server.path("a.txt"))

#include "tests/support/Daemon.h"

#include <memory>
#include <string>

namespace testsupport {

class InetdFtpServer {
public:
    enum Kind { Inetutils, Netkit };

    explicit InetdFtpServer(Kind kind);
    ~InetdFtpServer();
    InetdFtpServer(const InetdFtpServer&) = delete;
    InetdFtpServer& operator=(const InetdFtpServer&) = delete;

    static std::string Unavailable(Kind kind);
    static const char* Name(Kind kind) { return kind == Inetutils ? "inetutils ftpd" : "netkit ftpd"; }

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    // The folder of this object as the server names it ("/wendlemoor-XXXXXX").
    const std::string& folder() const { return folder_; }
    // A file in that folder, on this machine's disk.
    std::string path(const std::string& rel) const;

private:
    std::string folder_, disk_; // disk_: as the Linux side names it
    std::unique_ptr<Daemon> process_;
    int port_ = 0;
};

} // namespace testsupport

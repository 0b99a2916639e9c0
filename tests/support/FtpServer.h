#pragma once
// A real FTP server (pyftpdlib, tests/support/ftpd.py) on 127.0.0.1 with an
// ephemeral port, serving a fresh temporary root that goes with the object.
//
//   testsupport::FtpServer server;                 // user "tester", password below
//   client.HostName = server.hostPort();           // "127.0.0.1:40123"
//   client.UserName = server.user(); client.PassWord = server.password();
//   ... EXPECT_EQ(readFile(server.root() + "/www/a.png"), bytes);
//   EXPECT_EQ(server.count("<- USER "), 1);        // dialogue as the server saw it
//
// Options: a second user that may only read, folders of the root where the
// main user may only read (stores there are refused with 550), FTP over TLS
// (explicit or implicit) with a certificate and key of the test's making.

#include "tests/support/Daemon.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/TempDir.h"

namespace testsupport {

class FtpServer {
public:
    struct Options {
        std::string user = "tester";
        std::string password = "s3cret pass";
        std::string readerUser; // empty: no read-only user
        std::string readerPassword = "reader pass";
        std::vector<std::string> readOnlyFolders; // relative to the root, made by the server
        std::string host = "127.0.0.1";
        std::string tls;     // "", "explicit" or "implicit": TLS required throughout
        std::string tlsCert; // PEM files
        std::string tlsKey;
        std::string dataTlsCert; // another certificate for the data connections
        std::string dataTlsKey;
        // A zone ("Asia/Kathmandu"): times listed in it rather than in UTC.
        std::string localTimes;
    };

    FtpServer() : FtpServer(Options{}) {}
    explicit FtpServer(Options options);
    ~FtpServer(); // stops the server (SIGTERM, then SIGKILL) and removes the root
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    const std::string& host() const { return options_.host; }
    int port() const { return port_; }
    std::string hostPort() const; // "127.0.0.1:port" ("[::1]:port" for v6)
    const std::string& user() const { return options_.user; }
    const std::string& password() const { return options_.password; }
    const std::string& readerUser() const { return options_.readerUser; }
    const std::string& readerPassword() const { return options_.readerPassword; }
    const std::string& root() const { return root_.path(); }
    std::string path(const std::string& rel) const { return root_ / rel; } // file under the root

    // The server's log so far: one line per command received ("... <- STOR /a")
    // and reply sent ("... -> 226 Transfer complete."), each led by the
    // client's ip:port, plus the server's own notes.
    std::string log() const;
    std::vector<std::string> logLines() const;
    // Lines of the log that contain the text.
    int count(const std::string& text) const;
    // Commands received, in order, without the address prefix ("USER tester",
    // "PASS ******", "TYPE I", "STOR /www/a.png", "QUIT").
    std::vector<std::string> commands() const;
    // Waits (bounded) until the log holds at least n lines containing text;
    // the server writes its log asynchronously to the client's view.
    bool waitFor(const std::string& text, int n = 1, int timeoutMs = 3000) const;

private:
    Options options_;
    TempDir work_{"wendlemoor-ftpd"};
    TempDir root_{"wendlemoor-ftproot"};
    std::string logPath_;
    std::unique_ptr<Daemon> process_;
    int port_ = 0;
};

} // namespace testsupport

#pragma once
// A real SFTP server (asyncssh, tests/support/sftpd.py) on 127.0.0.1 with an
// ephemeral port and a host key made for it, serving a fresh temporary root
// as "/" to one user.
//
//   testsupport::SftpServer server;
//   client.HostName = "sftp://" + server.hostPort();
//   client.KnownHostsFile = server.knownHostsFile(); // holds the server's key
//   EXPECT_EQ(server.count("auth user"), 0);        // how far a client came

#include "tests/support/Daemon.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class SftpServer {
public:
    struct Options {
        std::string user = "tester";
        std::string password = "s3cret pass";     // empty: keys only
        std::string authorizedKeys;               // an authorized_keys file, or empty
        std::vector<std::string> readOnlyFolders; // stores there: permission denied
    };

    SftpServer() : SftpServer(Options{}) {}
    explicit SftpServer(Options options);
    ~SftpServer();
    SftpServer(const SftpServer&) = delete;
    SftpServer& operator=(const SftpServer&) = delete;

    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& user() const { return options_.user; }
    const std::string& password() const { return options_.password; }
    std::string path(const std::string& rel) const { return root_ / rel; }

    // "SHA256:..." as ssh-keygen -l prints it.
    const std::string& hostKeyFingerprint() const { return fingerprint_; }
    // The known_hosts line for this server ("[127.0.0.1]:port ssh-ed25519 AAAA...").
    std::string knownHostsLine() const;
    // A known_hosts file that holds knownHostsLine() only.
    const std::string& knownHostsFile() const { return knownHosts_; }

    std::string log() const;
    int count(const std::string& text) const; // log lines that contain the text
    bool waitFor(const std::string& text, int n = 1, int timeoutMs = 3000) const;

private:
    Options options_;
    TempDir work_{"wendlemoor-sftpd"};
    TempDir root_{"wendlemoor-sftproot"};
    std::string logPath_, knownHosts_, fingerprint_, publicKey_;
    std::unique_ptr<Daemon> process_;
    int port_ = 0;
};

// A fresh ed25519 key pair in folder (file stem, stem.pub); returns the public
// line ("ssh-ed25519 AAAA... comment").
std::string MakeSshKey(const std::string& folder, const std::string& stem);
// "SHA256:..." of a public key file, by ssh-keygen -l.
std::string SshKeyFingerprint(const std::string& publicKeyFile);

} // namespace testsupport

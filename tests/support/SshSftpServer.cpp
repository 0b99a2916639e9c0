#include "tests/support/SshSftpServer.h"

#include "tests/support/PackagedFtpServer.h"
#include "tests/support/SftpServer.h"

#include <chrono>
#include <cstdlib>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

const char* const RcloneProgram = "/usr/bin/rclone";
const char* const GesftpProgram = "/usr/libexec/gesftpserver";

// None of these servers watches its input: tethered, each ends with the
// test even when the test crashes.
std::vector<std::string> tethered(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {WENDLEMOOR_PYTHON,
                               std::string(WENDLEMOOR_TEST_SUPPORT_DIR) + "/tether.py", "--"});
    return argv;
}

std::string serversFolder() {
    return UnpackedServersFolder();
}

std::string sshd() {
    return serversFolder() + "/usr/sbin/sshd";
}

} // namespace

std::string SshSftpServer::Unavailable(Kind kind) {
    if (kind == Rclone)
        return access(RcloneProgram, X_OK) == 0
                   ? std::string()
                   : "rclone is not installed (scripts/install-deps installs it)";
    if (access(GesftpProgram, X_OK) != 0)
        return "gesftpserver is not installed (scripts/install-deps installs it)";
    if (access(sshd().c_str(), X_OK) != 0)
        return "sshd is not unpacked in " + serversFolder() + " (scripts/install-deps unpacks it)";
    if (access("/usr/bin/ssh-agent", X_OK) != 0)
        return "ssh-agent is missing (openssh-client)";
    return {};
}

SshSftpServer::SshSftpServer(Kind kind, bool cacheWrites) : kind_(kind) {
    if (std::string why = Unavailable(kind); !why.empty())
        throw std::runtime_error(why);
    const std::string hostPublic = MakeSshKey(work_.path(), "host_key");
    const std::string hostKey = hostPublic.substr(0, hostPublic.rfind(' '));
    const std::string log = work_ / "server.log";
    if (kind == Rclone) {
        user_ = "tester";
        password_ = "s3cret pass";
    } else {
        const passwd* me = getpwuid(geteuid());
        if (!me)
            throw std::runtime_error("the user this test runs as has no name");
        user_ = me->pw_name;
        const std::string key = MakeSshKey(work_.path(), "user_key");
        work_.write("authorized_keys", key + "\n");
        const std::string socket = work_ / "agent.sock";
        agent_ = std::make_unique<Daemon>(tethered({"/usr/bin/ssh-agent", "-D", "-a", socket}),
                                          false);
        if (const char* before = getenv("SSH_AUTH_SOCK")) {
            hadAgent_ = true;
            savedAgent_ = before;
        }
        setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
        int status = -1;
        // The agent listens a moment after it starts.
        for (int i = 0; i < 250 && access(socket.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int i = 0; i < 100 && status != 0; ++i) {
            if (i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            RunCommand({"/usr/bin/ssh-add", "-q", work_ / "user_key"}, &status);
        }
        if (status != 0)
            throw std::runtime_error("ssh-add failed");
        // sshd started as root wants its privilege separation folder.
        if (geteuid() == 0)
            mkdir("/run/sshd", 0755);
    }
    chmod((work_ / "host_key").c_str(), 0600);
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        port_ = FreeLoopbackPort();
        std::vector<std::string> argv;
        if (kind == Rclone) {
            argv = {RcloneProgram, "serve", "sftp", root_.path(),
                    "--addr", hostPort(), "--user", user_, "--pass", password_,
                    "--key", work_ / "host_key", "--config", work_ / "rclone.conf",
                    "--cache-dir", work_ / "cache", "--log-file", log};
            if (cacheWrites)
                argv.insert(argv.end(), {"--vfs-cache-mode", "writes", "--vfs-write-back", "0s"});
        } else {
            const std::string config = work_.write(
                "sshd_config",
                "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                    (work_ / "host_key") + "\nPidFile " + (work_ / "sshd.pid") +
                    "\nAuthorizedKeysFile " + (work_ / "authorized_keys") +
                    "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                    "PermitRootLogin prohibit-password\nSubsystem sftp " +
                    GesftpProgram + "\n");
            argv = {sshd(), "-D", "-e", "-f", config, "-E", log};
        }
        process_ = std::make_unique<Daemon>(tethered(argv), false);
        if (!WaitForListener("127.0.0.1", port_) || !process_->running())
            process_.reset();
    }
    if (!process_)
        throw std::runtime_error(std::string(Name(kind)) + " did not start: " + this->log());
    knownHosts_ = work_.write("known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " +
                                                 hostKey + "\n");
}

SshSftpServer::~SshSftpServer() {
    process_.reset();
    if (agent_) {
        agent_.reset();
        if (hadAgent_)
            setenv("SSH_AUTH_SOCK", savedAgent_.c_str(), 1);
        else
            unsetenv("SSH_AUTH_SOCK");
    }
}

std::string SshSftpServer::remote(const std::string& rel) const {
    return kind_ == Rclone ? "/" + rel : path(rel);
}

std::string SshSftpServer::log() const {
    return ReadLog(work_ / "server.log");
}

} // namespace testsupport

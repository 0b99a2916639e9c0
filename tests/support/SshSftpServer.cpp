/*
 * Starts one of two packaged SFTP servers on a loopback port and prepares what a client needs to
 * log in: a host key, a known_hosts file, and either a password or a key held by an agent. The
 * constructor makes keys and credentials once, then tries ports until a server listens. Both kinds
 * write to the same server.log, which also goes into the error when no attempt succeeds.
 */
#include "tests/support/SshSftpServer.h"

#include "tests/support/LinuxSide.h"
#include "tests/support/PackagedFtpServer.h"
#include "tests/support/SftpServer.h"
#include "tests/support/SshAgent.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

const char* const RcloneProgram = "/usr/bin/rclone";
const char* const GesftpProgram = "/usr/libexec/gesftpserver";

// None of these servers watches its input: tethered, each ends with the
// test even when the test crashes.
std::vector<std::string> tethered(std::vector<std::string> argv) {
    // The program to run follows "--", so {"sshd", "-D"} becomes {python, tether.py, "--", "sshd",
    // "-D"}.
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

// An empty result means the kind can run; otherwise it is the first missing piece, as text for a
// skip message or the constructor's exception.
std::string SshSftpServer::Unavailable(Kind kind) {
    if (kind == Rclone)
        return LinuxCanRun(RcloneProgram)
                   ? std::string()
                   : "rclone is not installed (scripts/install-deps installs it)";
    if (!LinuxCanRun(GesftpProgram))
        return "gesftpserver is not installed (scripts/install-deps installs it)";
    if (!LinuxCanRun(sshd()))
        return "sshd is not unpacked in " + serversFolder() + " (scripts/install-deps unpacks it)";
    if (!LinuxCanRun("/usr/bin/ssh-agent"))
        return "ssh-agent is missing (openssh-client)";
    return {};
}

SshSftpServer::SshSftpServer(Kind kind, bool cacheWrites) : kind_(kind) {
    if (std::string why = Unavailable(kind); !why.empty())
        throw std::runtime_error(why);
    const std::string hostPublic = MakeSshKey(work_.path(), "host_key");
    // Cuts the trailing comment: "ssh-ed25519 AAAA... comment" becomes "ssh-ed25519 AAAA...", the
    // part a known_hosts line needs.
    const std::string hostKey = hostPublic.substr(0, hostPublic.rfind(' '));
    // What the server reads, as the Linux side names it.
    const std::string work = LinuxPath(work_.path()), log = work + "/server.log";
    if (kind == Rclone) {
        user_ = "tester";
        password_ = "s3cret pass";
    } else {
        const auto me = LinuxAccountOfUs();
        if (!me)
            throw std::runtime_error("the user this test runs as has no name");
        user_ = me->name;
        const std::string key = MakeSshKey(work_.path(), "user_key");
        work_.write("authorized_keys", key + "\n");
        // From here on SSH_AUTH_SOCK names this agent. password_ stays empty for this kind.
        agent_ = std::make_unique<SshAgent>(work_.path(), work_ / "user_key");
        // sshd started as root wants its privilege separation folder.
        if (LinuxIsRoot())
            LinuxMakeFolder("/run/sshd", 0755);
    }
    // sshd refuses a private host key that other users can read.
    LinuxSetMode(work + "/host_key", 0600);
    // A port found free can be taken before the server binds it, so each of up to five attempts
    // picks a new one and builds the arguments, and sshd's configuration, around it.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        port_ = FreeLoopbackPort();
        std::vector<std::string> argv;
        if (kind == Rclone) {
            argv = {RcloneProgram, "serve", "sftp", LinuxPath(root_.path()),
                    "--addr", hostPort(), "--user", user_, "--pass", password_,
                    "--key", work + "/host_key", "--config", work + "/rclone.conf",
                    "--cache-dir", work + "/cache", "--log-file", log};
            if (cacheWrites)
                argv.insert(argv.end(), {"--vfs-cache-mode", "writes", "--vfs-write-back", "0s"});
        } else {
            // StrictModes is off so that the owner and modes of the temporary folder cannot make
            // sshd reject authorized_keys. Root may log in by key, since the test's own user may
            // be root.
            const std::string config = work_.write(
                "sshd_config",
                "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                    work + "/host_key\nPidFile " + work + "/sshd.pid\nAuthorizedKeysFile " +
                    work + "/authorized_keys" +
                    "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                    "PermitRootLogin prohibit-password\nSubsystem sftp " +
                    GesftpProgram + "\n");
            // -D keeps sshd in the foreground, so the process held by Daemon stays the server
            // itself.
            argv = {sshd(), "-D", "-e", "-f", LinuxPath(config), "-E", log};
        }
        process_ = std::make_unique<Daemon>(tethered(argv), false);
        // An answer on the port could come from another process, so ours must also still be
        // running.
        if (!WaitForListener("127.0.0.1", port_) || !process_->running())
            process_.reset();
    }
    if (!process_)
        throw std::runtime_error(std::string(Name(kind)) + " did not start: " + this->log());
    // Written after the loop, when the port is final. The bracketed form is how known_hosts names
    // a host on a port other than 22.
    knownHosts_ = work_.write("known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " +
                                                 hostKey + "\n");
}

SshSftpServer::~SshSftpServer() {
    process_.reset();
    agent_.reset();
}

std::string SshSftpServer::remote(const std::string& rel) const {
    // For "a/b" rclone gets "/a/b", as its root is the served folder; sshd gets the folder's full
    // Linux path followed by "/a/b".
    return kind_ == Rclone ? "/" + rel : LinuxPath(root_.path()) + "/" + rel;
}

std::string SshSftpServer::log() const {
    return ReadLog(work_ / "server.log");
}

} // namespace testsupport

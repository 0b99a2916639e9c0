/*
 * The constructor does the work in a fixed order: it makes the host key, takes its fingerprint,
 * starts the Python server with both folders and the key, reads the port from the server's first
 * output line and writes known_hosts from key and port. Afterwards the log queries look only at
 * the file under logPath_, so they need no contact with the process.
 */
#include "tests/support/SftpServer.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

std::string MakeSshKey(const std::string& folder, const std::string& stem) {
    std::string file = folder + "/" + stem;
    // Starts as a failure, so a run that leaves it unset is not taken for success.
    int status = -1;
    RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "wendlemoor-test", "-f", file},
               &status);
    if (status != 0)
        throw std::runtime_error("ssh-keygen failed");
    std::string line = readFile(file + ".pub");
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

std::string SshKeyFingerprint(const std::string& publicKeyFile) {
    // "256 SHA256:... comment (ED25519)"
    std::istringstream out(RunCommand({"ssh-keygen", "-l", "-E", "sha256", "-f", publicKeyFile}));
    std::string bits, fingerprint;
    out >> bits >> fingerprint;
    // The exit status is not asked for here; a failed run shows up as a missing prefix, since
    // fingerprint then stays empty or holds another word.
    if (fingerprint.rfind("SHA256:", 0) != 0)
        throw std::runtime_error("ssh-keygen -l printed no fingerprint");
    return fingerprint;
}

SftpServer::SftpServer(Options options) : options_(std::move(options)) {
    // Set before the start, because log() reads this path for the error message below.
    logPath_ = work_ / "sftpd.log";
    publicKey_ = MakeSshKey(work_.path(), "host_key");
    fingerprint_ = SshKeyFingerprint(work_ / "host_key.pub");
    std::vector<std::string> args = {
        WENDLEMOOR_PYTHON, std::string(WENDLEMOOR_TEST_SUPPORT_DIR) + "/sftpd.py",
        "--root",          root_.path(),
        "--log",           logPath_,
        "--host-key",      work_ / "host_key",
        "--user",          options_.user,
        "--password",      options_.password};
    if (!options_.authorizedKeys.empty())
        args.insert(args.end(), {"--authorized-keys", options_.authorizedKeys});
    for (const auto& f : options_.readOnlyFolders)
        args.insert(args.end(), {"--read-only-folder", f});
    try {
        process_ = std::make_unique<Daemon>(std::move(args), true);
        // A first line that is no number makes stoi throw, which ends in the same port_ 0 as a
        // failed start.
        port_ = std::stoi(process_->firstLine());
    } catch (...) {
        port_ = 0;
    }
    if (port_ <= 0) {
        process_.reset();
        throw std::runtime_error("the SFTP server did not start (python3-asyncssh missing?); "
                                 "its log: " +
                                 log());
    }
    // Possible only now: the line contains the port.
    knownHosts_ = work_.write("known_hosts", knownHostsLine() + "\n");
}

// Members are destroyed in reverse order, so process_ goes before root_ and work_ delete their
// folders.
SftpServer::~SftpServer() = default;

// Cutting at the last space works while the key comment has no space in it: "ssh-ed25519 AAAA
// wendlemoor-test" becomes "ssh-ed25519 AAAA".
std::string SftpServer::knownHostsLine() const {
    // Without the comment: known_hosts lines are host, type, key.
    std::string key = publicKey_.substr(0, publicKey_.rfind(' '));
    return "[127.0.0.1]:" + std::to_string(port_) + " " + key;
}

std::string SftpServer::log() const {
    return ReadLog(logPath_);
}

int SftpServer::count(const std::string& text) const {
    return CountLogLines(logPath_, text);
}

bool SftpServer::waitFor(const std::string& text, int n, int timeoutMs) const {
    return WaitForLogLines(logPath_, text, n, timeoutMs);
}

} // namespace testsupport

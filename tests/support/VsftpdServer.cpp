#include "tests/support/VsftpdServer.h"

#include "tests/support/LinuxSide.h"

#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {
const char* const Program = "/usr/sbin/vsftpd";
}

std::string VsftpdServer::Unavailable() {
    if (!LinuxCanRun(Program))
        return "vsftpd is not installed (scripts/install-deps installs it)";
    if (!LinuxIsRoot())
        return "vsftpd must be started as root";
    if (!LinuxAccountNamed("ftp"))
        return "vsftpd's anonymous user \"ftp\" is missing";
    return {};
}

VsftpdServer::VsftpdServer(const std::string& certFile, const std::string& keyFile,
                           bool implicitTls) {
    if (std::string why = Unavailable(); !why.empty())
        throw std::runtime_error(why);
    logPath_ = work_ / "vsftpd.log";
    // What the server reads, as the Linux side names it.
    const std::string root = LinuxPath(root_.path()), logFile = LinuxPath(logPath_);
    const std::string cert = certFile.empty() ? "" : LinuxPath(certFile);
    const std::string key = keyFile.empty() ? "" : LinuxPath(keyFile);
    // vsftpd refuses a chroot folder that its user may write to: the root is
    // root's, the upload folder the anonymous user's.
    LinuxSetMode(root, 0755);
    LinuxHandTo(LinuxPath(root_.mkdir("www")), *LinuxAccountNamed("ftp"));
    const std::string empty = LinuxPath(work_.mkdir("empty"));
    LinuxSetMode(empty, 0755);
    LinuxSetMode(LinuxPath(work_.path()), 0755);

    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        port_ = FreeLoopbackPort();
        std::ostringstream cfg;
        cfg << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
            << "listen_port=" << port_ << "\nbackground=NO\n"
            << "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\n"
            << "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
            << "anon_umask=022\nanon_root=" << root << "\n"
            << "secure_chroot_dir=" << empty << "\n"
            << "pasv_enable=YES\nconnect_from_port_20=NO\n"
            << "log_ftp_protocol=YES\nxferlog_enable=YES\nxferlog_std_format=NO\n"
            << "vsftpd_log_file=" << logFile << "\ndual_log_enable=NO\nsyslog_enable=NO\n"
            << "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
            << "anon_other_write_enable=YES\nmax_per_ip=0\nmax_clients=0\n";
        if (!cert.empty())
            cfg << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
                << "force_anon_data_ssl=YES\nrequire_ssl_reuse=YES\nssl_ciphers=HIGH\n"
                << "implicit_ssl=" << (implicitTls ? "YES" : "NO") << "\n"
                << "rsa_cert_file=" << cert << "\nrsa_private_key_file=" << key << "\n";
        const std::string conf = LinuxPath(work_.write("vsftpd.conf", cfg.str()));
        process_ = std::make_unique<Daemon>(std::vector<std::string>{Program, conf}, false);
        // The port was free a moment ago; another process may have taken it
        // since, and its listener must not pass for ours: vsftpd logs the
        // probe's connection only when it was the one that took it.
        if (!WaitForListener("127.0.0.1", port_) || !process_->running() ||
            !WaitForLogLines(logPath_, "CONNECT", 1, 5000))
            process_.reset(); // another port
    }
    if (!process_)
        throw std::runtime_error("vsftpd did not start; its log: " + log());
}

// process_ is declared after the two folders and so is destroyed before they are removed.
VsftpdServer::~VsftpdServer() = default;

std::string VsftpdServer::log() const {
    return ReadLog(logPath_);
}

// The constructor's own probe is in the log too, so a count of "CONNECT" does not start at zero.
// Since log_ftp_protocol=YES, FTP commands can be counted as well.
int VsftpdServer::count(const std::string& text) const {
    return CountLogLines(logPath_, text);
}

bool VsftpdServer::waitFor(const std::string& text, int n, int timeoutMs) const {
    return WaitForLogLines(logPath_, text, n, timeoutMs);
}

} // namespace testsupport

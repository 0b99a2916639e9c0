/*
 * Prepares folders with the ownership vsftpd insists on, then writes a configuration and starts
 * the server, up to five times with a new port each time, until one start is shown to hold its
 * port. The log file named in that configuration serves both this start check and the queries that
 * tests make later.
 */
#include "tests/support/VsftpdServer.h"

#include <chrono>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {
const char* const Program = "/usr/sbin/vsftpd";
}

// Gives the first obstacle found. The constructor relies on the last check: it uses the result of
// getpwnam("ftp") without testing it for null.
std::string VsftpdServer::Unavailable() {
    if (access(Program, X_OK) != 0)
        return "vsftpd is not installed (scripts/install-deps installs it)";
    if (geteuid() != 0)
        return "vsftpd must be started as root";
    if (!getpwnam("ftp"))
        return "vsftpd's anonymous user \"ftp\" is missing";
    return {};
}

VsftpdServer::VsftpdServer(const std::string& certFile, const std::string& keyFile,
                           bool implicitTls) {
    if (std::string why = Unavailable(); !why.empty())
        throw std::runtime_error(why);
    logPath_ = work_ / "vsftpd.log";
    // vsftpd refuses a chroot folder that its user may write to: the root is
    // root's, the upload folder the anonymous user's.
    const passwd* ftpUser = getpwnam("ftp");
    // mkdtemp makes folders with mode 0700, which would keep the ftp user out. With 0755 that user
    // can enter and read, while only the owner can write.
    chmod(root_.path().c_str(), 0755);
    std::string www = root_.mkdir("www");
    if (chown(www.c_str(), ftpUser->pw_uid, ftpUser->pw_gid) != 0)
        throw std::runtime_error("cannot hand www/ to the ftp user");
    // For secure_chroot_dir, which has to be an empty folder that the ftp user cannot write to;
    // the log and the configuration therefore lie beside it, not in it.
    std::string empty = work_.mkdir("empty");
    chmod(empty.c_str(), 0755);
    chmod(work_.path().c_str(), 0755);

    // A process_ that is still set after the checks ends the loop; a reset one leads to the next
    // port.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        port_ = FreeLoopbackPort();
        std::ostringstream cfg;
        // background=NO keeps vsftpd in the foreground, so the process started here remains the
        // server and running() tells about it.
        cfg << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
            << "listen_port=" << port_ << "\nbackground=NO\n"
            << "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\n"
            << "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
            << "anon_umask=022\nanon_root=" << root_.path() << "\n"
            << "secure_chroot_dir=" << empty << "\n"
            << "pasv_enable=YES\nconnect_from_port_20=NO\n"
            << "log_ftp_protocol=YES\nxferlog_enable=YES\nxferlog_std_format=NO\n"
            << "vsftpd_log_file=" << logPath_ << "\ndual_log_enable=NO\nsyslog_enable=NO\n"
            << "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
            << "anon_other_write_enable=YES\nmax_per_ip=0\nmax_clients=0\n";
        // With an empty certFile none of these lines are written, and keyFile and implicitTls have
        // no effect.
        if (!certFile.empty())
            cfg << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
                << "force_anon_data_ssl=YES\nrequire_ssl_reuse=YES\nssl_ciphers=HIGH\n"
                << "implicit_ssl=" << (implicitTls ? "YES" : "NO") << "\n"
                << "rsa_cert_file=" << certFile << "\nrsa_private_key_file=" << keyFile << "\n";
        std::string conf = work_.write("vsftpd.conf", cfg.str());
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

#include "tests/support/PackagedFtpServer.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

std::string UnpackedServersFolder() {
    if (const char* s = getenv("WENDLEMOOR_SERVERS"); s && *s)
        return s;
    if (const char* c = getenv("XDG_CACHE_HOME"); c && *c)
        return std::string(c) + "/wendlemoor/servers";
    const char* home = getenv("HOME");
    return std::string(home ? home : "/root") + "/.cache/wendlemoor/servers";
}

namespace {

std::string serversFolder() {
    return UnpackedServersFolder();
}

std::string program(PackagedFtpServer::Kind kind) {
    return serversFolder() +
           (kind == PackagedFtpServer::ProFtpd ? "/usr/sbin/proftpd" : "/usr/sbin/pure-ftpd");
}

// SHA-512 crypt, which both servers check quickly.
std::string cryptHash(const std::string& password) {
    int status = 0;
    std::string out = RunCommand(
        {"/bin/sh", "-c", "printf '%s' '" + password + "' | openssl passwd -6 -stdin"}, &status);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    if (status != 0 || out.empty())
        throw std::runtime_error("openssl passwd failed");
    return out;
}

} // namespace

std::string PackagedFtpServer::Unavailable(Kind kind) {
    if (access(program(kind).c_str(), X_OK) != 0)
        return std::string(Name(kind)) + " is not unpacked in " + serversFolder() +
               " (scripts/install-deps unpacks it)";
    if (geteuid() != 0)
        return std::string(Name(kind)) + " must be started as root";
    if (!getpwnam("ftp"))
        return "the \"ftp\" user to own the uploads is missing";
    return {};
}

PackagedFtpServer::PackagedFtpServer(Kind kind, const std::string& certFile,
                                     const std::string& keyFile, ProFtpdRules rules)
    : kind_(kind), cert_(certFile), key_(keyFile), rules_(rules) {
    if (std::string why = Unavailable(kind); !why.empty())
        throw std::runtime_error(why);
    const passwd* ftp = getpwnam("ftp");
    chmod(work_.path().c_str(), 0755);
    chmod(root_.path().c_str(), 0755);
    if (chown(root_.path().c_str(), ftp->pw_uid, ftp->pw_gid) != 0)
        throw std::runtime_error("cannot hand the root to the ftp user");
    const std::string hash = cryptHash(password());
    std::ostringstream pw;
    pw << user() << ":" << hash << ":" << ftp->pw_uid << ":" << ftp->pw_gid << "::" << root_.path();
    if (kind == ProFtpd)
        pw << ":/bin/sh\n";
    else
        pw << "/./::::::::::::\n";
    const std::string passwdFile = work_.write("passwd", pw.str());
    chmod(passwdFile.c_str(), 0600);
    std::string pdb;
    if (kind == PureFtpd) {
        pdb = work_ / "passwd.pdb";
        int status = 0;
        RunCommand({serversFolder() + "/usr/bin/pure-pw", "mkdb", pdb, "-f", passwdFile}, &status);
        if (status != 0)
            throw std::runtime_error("pure-pw mkdb failed");
    }
    const std::string log = work_ / "server.log";
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        port_ = FreeLoopbackPort();
        std::vector<std::string> argv;
        if (kind == ProFtpd) {
            std::ostringstream cfg;
            cfg << "ServerType standalone\nServerName test\nDefaultAddress 127.0.0.1\n"
                << "Port " << port_ << "\nUseIPv6 off\nUser ftp\nGroup ftp\n"
                << "PidFile " << work_.path() << "/pid\nScoreboardFile " << work_.path()
                << "/scoreboard\nDelayTable none\nSystemLog " << log << "\n"
                << "TransferLog none\nWtmpLog off\nUseReverseDNS off\n"
                << "AuthOrder mod_auth_file.c\nAuthUserFile " << passwdFile << "\n"
                << "RequireValidShell off\nDefaultRoot ~\n"
                << "AllowOverwrite " << (rules_.allowOverwrite ? "on" : "off") << "\n"
                << "AllowStoreRestart " << (rules_.allowStoreRestart ? "on" : "off") << "\n"
                << "MaxInstances 64\nUmask 022\n"
                << "<IfModule mod_delay.c>\nDelayEngine off\n</IfModule>\n";
            if (!cert_.empty()) {
                cfg << "ModulePath " << serversFolder() << "/usr/lib/proftpd\n"
                    << "LoadModule mod_tls.c\nTLSEngine on\nTLSRequired on\n"
                    << "TLSRSACertificateFile " << cert_ << "\nTLSRSACertificateKeyFile " << key_
                    << "\nTLSLog " << work_.path() << "/tls.log\n"
                    << "TLSProtocol TLSv1.2 TLSv1.3\n";
            }
            argv = {program(kind), "-n", "-q", "-c", work_.write("proftpd.conf", cfg.str())};
        } else {
            // -E no anonymous, -H no reverse look-ups, -4 IPv4 only, -A chroot.
            argv = {program(kind),
                    "-S",
                    "127.0.0.1," + std::to_string(port_),
                    "-l",
                    "puredb:" + pdb,
                    "-E",
                    "-H",
                    "-4",
                    "-A",
                    "-c",
                    "64",
                    "-C",
                    "64"};
            if (!cert_.empty()) {
                argv.push_back("-Y");
                argv.push_back("3");
                argv.push_back("-2");
                argv.push_back(cert_ + "," + key_);
            }
        }
        process_ = std::make_unique<Daemon>(argv, false);
        if (!WaitForListener("127.0.0.1", port_) || !process_->running())
            process_.reset();
    }
    if (!process_)
        throw std::runtime_error(std::string(Name(kind)) + " did not start: " + this->log());
}

PackagedFtpServer::~PackagedFtpServer() = default;

std::string PackagedFtpServer::mkdir(const std::string& rel) const {
    const passwd* ftp = getpwnam("ftp");
    std::filesystem::create_directories(root_ / rel);
    std::string dir = root_ / rel;
    for (std::filesystem::path p = dir; p.string().size() > root_.path().size();
         p = p.parent_path())
        [[maybe_unused]] int r = chown(p.c_str(), ftp->pw_uid, ftp->pw_gid);
    return dir;
}

std::string PackagedFtpServer::log() const {
    return ReadLog(work_ / "server.log");
}

} // namespace testsupport

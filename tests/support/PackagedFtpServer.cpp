/*
 * Sets up ProFTPD or Pure-FTPd from an unpacked folder with one virtual user whose home is a
 * temporary root. The constructor builds the password file first, since both servers log in from
 * it, then tries ports until a server listens. Logged-in sessions act as the "ftp" account, so
 * whatever a client should be able to change must belong to it. Paths handed to the server go
 * through LinuxPath(), while this process reads and writes by its own names.
 */
#include "tests/support/PackagedFtpServer.h"

#include "tests/support/LinuxSide.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace testsupport {

// The first variable that is set and not empty wins. With only HOME=/home/u this gives
// "/home/u/.cache/wendlemoor/servers"; without HOME, root's home is assumed.
std::string UnpackedServersFolder() {
    if (std::string s = LinuxEnv("WENDLEMOOR_SERVERS"); !s.empty())
        return s;
    if (std::string c = LinuxEnv("XDG_CACHE_HOME"); !c.empty())
        return c + "/wendlemoor/servers";
    const std::string home = LinuxEnv("HOME");
    return (home.empty() ? "/root" : home) + "/.cache/wendlemoor/servers";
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
    // The shell reports the status of the pipeline's last command, so status tells how openssl
    // fared.
    std::string out = RunCommand(
        {"/bin/sh", "-c", "printf '%s' '" + password + "' | openssl passwd -6 -stdin"}, &status);
    // The hash becomes one field of a colon-separated line, and a line break left on it would cut
    // that record in two.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    if (status != 0 || out.empty())
        throw std::runtime_error("openssl passwd failed");
    return out;
}

// Paths as the Linux side names them; the log goes to work/server.log.
std::string proftpdConfig(int port, const std::string& work, const std::string& passwdFile,
                          const std::string& cert, const std::string& key, ProFtpdRules rules) {
    std::ostringstream cfg;
    // AuthOrder names the password file alone, so accounts of the system cannot log in.
    // DefaultRoot ~ locks a session into its home, which the password file sets to the temporary
    // root; a client's "/" is therefore that root.
    cfg << "ServerType standalone\nServerName test\nDefaultAddress 127.0.0.1\n"
        << "Port " << port << "\nUseIPv6 off\nUser ftp\nGroup ftp\n"
        << "PidFile " << work << "/pid\nScoreboardFile " << work
        << "/scoreboard\nDelayTable none\nSystemLog " << work << "/server.log\n"
        << "TransferLog none\nWtmpLog off\nUseReverseDNS off\n"
        << "AuthOrder mod_auth_file.c\nAuthUserFile " << passwdFile << "\n"
        << "RequireValidShell off\nDefaultRoot ~\n"
        << "AllowOverwrite " << (rules.allowOverwrite ? "on" : "off") << "\n"
        << "AllowStoreRestart " << (rules.allowStoreRestart ? "on" : "off") << "\n"
        << "MaxInstances 64\nUmask 022\n"
        << "<IfModule mod_delay.c>\nDelayEngine off\n</IfModule>\n";
    // A certificate is what turns TLS on. mod_tls is loaded as a module from the unpacked folder,
    // and TLSRequired then refuses clients that stay in plain text.
    if (!cert.empty()) {
        cfg << "ModulePath " << serversFolder() << "/usr/lib/proftpd\n"
            << "LoadModule mod_tls.c\nTLSEngine on\nTLSRequired on\n"
            << "TLSRSACertificateFile " << cert << "\nTLSRSACertificateKeyFile " << key
            << "\nTLSLog " << work << "/tls.log\n"
            << "TLSProtocol TLSv1.2 TLSv1.3\n";
    }
    return cfg.str();
}

} // namespace

std::string PackagedFtpServer::Unavailable(Kind kind) {
    if (!LinuxCanRun(program(kind)))
        return std::string(Name(kind)) + " is not unpacked in " + serversFolder() +
               " (scripts/install-deps unpacks it)";
    if (!LinuxIsRoot())
        return std::string(Name(kind)) + " must be started as root";
    if (!LinuxAccountNamed("ftp"))
        return "the \"ftp\" user to own the uploads is missing";
    return {};
}

PackagedFtpServer::PackagedFtpServer(Kind kind, const std::string& certFile,
                                     const std::string& keyFile, ProFtpdRules rules)
    : kind_(kind), cert_(certFile), key_(keyFile), rules_(rules) {
    if (std::string why = Unavailable(kind); !why.empty())
        throw std::runtime_error(why);
    // Safe to dereference only after the check above, which reports a missing "ftp" account.
    const LinuxAccount ftp = *LinuxAccountNamed("ftp");
    // What the server reads, as the Linux side names it.
    const std::string work = LinuxPath(work_.path()), root = LinuxPath(root_.path());
    // An empty name must stay empty, because proftpdConfig() takes any text here as a request for
    // TLS.
    const std::string cert = cert_.empty() ? "" : LinuxPath(cert_);
    const std::string key = key_.empty() ? "" : LinuxPath(key_);
    // 0755 lets the ftp user enter both folders, and owning the root lets it store there.
    LinuxSetMode(work, 0755);
    LinuxSetMode(root, 0755);
    LinuxHandTo(root, ftp);
    const std::string hash = cryptHash(password());
    std::ostringstream pw;
    // The fields are name, hash, uid, gid, an empty comment and the home: with uid 105, gid 110
    // and root "/tmp/r" the line ends in ":105:110::/tmp/r". ProFTPD's format adds a shell;
    // Pure-FTPd's has a row of further fields instead, left empty here so that they set no limits.
    pw << user() << ":" << hash << ":" << ftp.uid << ":" << ftp.gid << "::" << root;
    if (kind == ProFtpd)
        pw << ":/bin/sh\n";
    else
        pw << "/./::::::::::::\n";
    const std::string passwdFile = LinuxPath(work_.write("passwd", pw.str()));
    // The work folder is open to everyone for reading, so the file's own mode has to keep the hash
    // private.
    LinuxSetMode(passwdFile, 0600);
    std::string pdb;
    // Pure-FTPd looks users up in an indexed database, not in the text file, so pure-pw has to
    // build it before the server starts.
    if (kind == PureFtpd) {
        pdb = work + "/passwd.pdb";
        int status = 0;
        RunCommand({serversFolder() + "/usr/bin/pure-pw", "mkdb", pdb, "-f", passwdFile}, &status);
        if (status != 0)
            throw std::runtime_error("pure-pw mkdb failed");
    }
    // A free port can be taken by another process before the server binds it, so each of up to
    // five tries picks a new one. A process_ that is set means the server is up and ends the loop.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        port_ = FreeLoopbackPort();
        std::vector<std::string> argv;
        if (kind == ProFtpd) {
            // The configuration holds the port, so it is written again for each try.
            const std::string cfg = proftpdConfig(port_, work, passwdFile, cert, key, rules_);
            // -n keeps ProFTPD in the foreground; if it went to the background, the process that
            // Daemon watches and stops would no longer be the server.
            argv = {program(kind), "-n", "-q", "-c", LinuxPath(work_.write("proftpd.conf", cfg))};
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
            // -Y 3 demands TLS on the control and the data connections, in line with TLSRequired
            // for ProFTPD. -2 takes certificate and key as one argument, joined by a comma.
            if (!cert_.empty()) {
                argv.push_back("-Y");
                argv.push_back("3");
                argv.push_back("-2");
                argv.push_back(cert + "," + key);
            }
        }
        // No first line is awaited: the port is chosen here, and a connection that is accepted
        // shows that the server is ready.
        process_ = std::make_unique<Daemon>(argv, false);
        // An accepted connection is not enough, since another process that took the port would
        // accept it too; the child must also still be running.
        if (!WaitForListener("127.0.0.1", port_) || !process_->running())
            process_.reset();
    }
    if (!process_)
        throw std::runtime_error(std::string(Name(kind)) + " did not start: " + this->log());
}

PackagedFtpServer::~PackagedFtpServer() = default;

std::string PackagedFtpServer::mkdir(const std::string& rel) const {
    const LinuxAccount ftp = *LinuxAccountNamed("ftp");
    std::filesystem::create_directories(fsPath(root_ / rel));
    std::string dir = root_ / rel;
    // Hands over each level from the new folder up to just below the root: for "a/b" that is
    // root/a/b, then root/a. The loop stops once the path is no longer than the root's, which the
    // constructor has handed over already. Without this, folders made here by root would refuse
    // the client's uploads.
    for (std::filesystem::path p = dir; p.string().size() > root_.path().size();
         p = p.parent_path())
        LinuxHandTo(LinuxPath(p.string()), ftp);
    return dir;
}

std::string PackagedFtpServer::log() const {
    return ReadLog(work_ / "server.log");
}

} // namespace testsupport

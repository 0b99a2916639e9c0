#include "tests/support/InetdFtpServer.h"

#include "tests/support/PackagedFtpServer.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

namespace {

std::string serversFolder() {
    return UnpackedServersFolder();
}

std::string program(InetdFtpServer::Kind kind) {
    return serversFolder() + (kind == InetdFtpServer::Inetutils ? "/usr/sbin/ftpd" : "/usr/sbin/in.ftpd");
}

} // namespace

std::string InetdFtpServer::Unavailable(Kind kind) {
    if (access(program(kind).c_str(), X_OK) != 0)
        return std::string(Name(kind)) + " is not unpacked in " + serversFolder() +
               " (scripts/install-deps unpacks it)";
    if (geteuid() != 0)
        return std::string(Name(kind)) + " must be started as root (it changes to the ftp user)";
    const passwd* ftp = getpwnam("ftp");
    if (!ftp || access(ftp->pw_dir, F_OK) != 0)
        return "the \"ftp\" user with a home folder for anonymous logins is missing";
    // netkit's anonymous login goes through PAM's "ftp" service.
    if (kind == Netkit && access("/etc/pam.d/ftp", R_OK) != 0)
        return "netkit ftpd needs the PAM service /etc/pam.d/ftp for anonymous logins";
    return {};
}

InetdFtpServer::InetdFtpServer(Kind kind) {
    if (std::string why = Unavailable(kind); !why.empty())
        throw std::runtime_error(why);
    const passwd* ftp = getpwnam("ftp");
    std::string tmpl = std::string(ftp->pw_dir) + "/wendlemoor-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot make a folder in " + std::string(ftp->pw_dir));
    disk_ = tmpl;
    folder_ = disk_.substr(std::string(ftp->pw_dir).size());
    if (chown(disk_.c_str(), ftp->pw_uid, ftp->pw_gid) != 0)
        throw std::runtime_error("cannot hand " + disk_ + " to the ftp user");
    // -A: anonymous logins only.
    process_ = std::make_unique<Daemon>(
        std::vector<std::string>{WENDLEMOOR_PYTHON,
                                 std::string(WENDLEMOOR_TEST_SUPPORT_DIR) + "/inetd.py", "--",
                                 program(kind), "-A"},
        true);
    port_ = std::stoi(process_->firstLine());
}

InetdFtpServer::~InetdFtpServer() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(disk_, ec);
}

} // namespace testsupport

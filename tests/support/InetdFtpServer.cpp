/*
 * Runs an unpacked FTP daemon behind a small Python listener and gives each object a folder of its
 * own in the "ftp" user's home. That folder has two names: disk_ is its full path for file access,
 * folder_ is what a client sees after the anonymous login. The constructor makes the folder and
 * hands it over before it starts the listener, and the destructor undoes this in reverse.
 */
#include "tests/support/InetdFtpServer.h"

#include "tests/support/LinuxSide.h"
#include "tests/support/PackagedFtpServer.h"

#include <stdexcept>

namespace testsupport {

namespace {

std::string serversFolder() {
    return UnpackedServersFolder();
}

std::string program(InetdFtpServer::Kind kind) {
    return serversFolder() + (kind == InetdFtpServer::Inetutils ? "/usr/sbin/ftpd" : "/usr/sbin/in.ftpd");
}

} // namespace

// Returns the first reason found, or an empty string when the server can run. The constructor asks
// again and throws that reason.
std::string InetdFtpServer::Unavailable(Kind kind) {
    if (!LinuxCanRun(program(kind)))
        return std::string(Name(kind)) + " is not unpacked in " + serversFolder() +
               " (scripts/install-deps unpacks it)";
    if (!LinuxIsRoot())
        return std::string(Name(kind)) + " must be started as root (it changes to the ftp user)";
    const auto ftp = LinuxAccountNamed("ftp");
    if (!ftp || !LinuxExists(ftp->home))
        return "the \"ftp\" user with a home folder for anonymous logins is missing";
    // netkit's anonymous login goes through PAM's "ftp" service.
    if (kind == Netkit && !LinuxExists("/etc/pam.d/ftp"))
        return "netkit ftpd needs the PAM service /etc/pam.d/ftp for anonymous logins";
    return {};
}

InetdFtpServer::InetdFtpServer(Kind kind) {
    if (std::string why = Unavailable(kind); !why.empty())
        throw std::runtime_error(why);
    // Unavailable() has just found this account, so the optional holds a value.
    const LinuxAccount ftp = *LinuxAccountNamed("ftp");
    disk_ = LinuxMakeTempFolder(ftp.home + "/wendlemoor-XXXXXX");
    // Cutting off the home leaves the leading slash: home "/srv/ftp" and disk_
    // "/srv/ftp/wendlemoor-Ab12Cd" give "/wendlemoor-Ab12Cd".
    folder_ = disk_.substr(ftp.home.size());
    // mkdtemp() makes a folder that only its creator, root here, may enter; without this the ftp
    // user could not store in it.
    LinuxHandTo(disk_, ftp);
    // -A: anonymous logins only.
    process_ = std::make_unique<Daemon>(
        std::vector<std::string>{WENDLEMOOR_PYTHON,
                                 std::string(WENDLEMOOR_TEST_SUPPORT_DIR) + "/inetd.py", "--",
                                 program(kind), "-A"},
        true);
    port_ = std::stoi(process_->firstLine());
}

InetdFtpServer::~InetdFtpServer() {
    // The listener goes first, so that it starts no further server on a folder being removed.
    process_.reset();
    LinuxRemoveTree(disk_);
}

std::string InetdFtpServer::path(const std::string& rel) const {
    return LocalPath(disk_ + "/" + rel);
}

} // namespace testsupport

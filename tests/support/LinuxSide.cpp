// LinuxSide.h on Linux: the calls themselves.
#include "tests/support/LinuxSide.h"

#include "tests/support/TempDir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace testsupport {

namespace {

// Copies the strings out at once, because getpwnam() and getpwuid() return static storage that a
// later call may overwrite. A null result, whether no such account or a failed look-up, becomes an
// empty optional.
std::optional<LinuxAccount> account(const passwd* p) {
    if (!p)
        return std::nullopt;
    return LinuxAccount{p->pw_name, p->pw_dir, unsigned(p->pw_uid), unsigned(p->pw_gid)};
}

} // namespace

// Both sides are the same machine here, so this and LocalPath() change nothing; callers still
// convert, since the two names differ under Wine.
std::string LinuxPath(const std::string& path) {
    return path;
}

std::string LocalPath(const std::string& linuxPath) {
    return linuxPath;
}

std::string LinuxEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // An unset variable and one set to nothing look the same to the caller.
    return v ? v : "";
}

bool LinuxCanRun(const std::string& linuxPath) {
    return access(linuxPath.c_str(), X_OK) == 0;
}

bool LinuxExists(const std::string& linuxPath) {
    // access() follows symbolic links, so a link whose target is gone counts as missing.
    return access(linuxPath.c_str(), F_OK) == 0;
}

bool LinuxIsRoot() {
    // The effective user decides, as it is the one whose rights the system checks when a server
    // changes user.
    return geteuid() == 0;
}

std::optional<LinuxAccount> LinuxAccountNamed(const std::string& name) {
    return account(getpwnam(name.c_str()));
}

std::optional<LinuxAccount> LinuxAccountOfUs() {
    return account(getpwuid(geteuid()));
}

void LinuxHandTo(const std::string& linuxPath, const LinuxAccount& owner) {
    // Giving a file to another user takes root's rights on Linux, so callers check LinuxIsRoot()
    // first or are ready for the throw.
    if (chown(linuxPath.c_str(), owner.uid, owner.gid) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot hand " + linuxPath + " to " + owner.name);
}

void LinuxHandToFolderOwner(const std::string& linuxPath) {
    struct stat folder {};
    const std::string parent = std::filesystem::path(linuxPath).parent_path().string();
    // For "/srv/a/b.txt" the owner and group come from "/srv/a". When stat() fails, chown() is not
    // tried, so errno belongs to the call that failed.
    if (stat(parent.c_str(), &folder) != 0 || chown(linuxPath.c_str(), folder.st_uid, folder.st_gid) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot hand " + linuxPath + " to its folder's owner");
}

void LinuxSetMode(const std::string& linuxPath, unsigned mode) {
    // chmod() sets the mode exactly, without the umask that mkdir() applies.
    if (chmod(linuxPath.c_str(), mode_t(mode)) != 0)
        throw std::system_error(errno, std::generic_category(), "chmod " + linuxPath);
}

std::string LinuxMakeTempFolder(const std::string& linuxTemplate) {
    // mkdtemp() writes the unique name over the X's in place, so it works on a copy and the
    // caller's template stays as it was.
    std::string made = linuxTemplate;
    if (!mkdtemp(made.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + linuxTemplate);
    return made;
}

void LinuxMakeFolder(const std::string& linuxPath, unsigned mode) {
    // A folder that is already there is accepted and keeps its mode; a new one gets the mode less
    // the umask's bits.
    if (mkdir(linuxPath.c_str(), mode_t(mode)) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "mkdir " + linuxPath);
}

void LinuxRemoveTree(const std::string& linuxPath) {
    // With an error code, file system errors are not thrown, which lets destructors call this. A
    // path that does not exist is no error, and what cannot be removed stays behind.
    std::error_code ec;
    std::filesystem::remove_all(linuxPath, ec);
}

std::string LinuxReadFile(const std::string& linuxPath) {
    return readFile(linuxPath);
}

} // namespace testsupport

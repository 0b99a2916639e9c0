#include "platform/ConfigPath.h"

#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

bool inGroup(gid_t gid) {
    if (gid == ::getegid())
        return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0)
        return false;
    std::vector<gid_t> groups(std::size_t(n), 0);
    const int got = ::getgroups(n, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[std::size_t(i)] == gid)
            return true;
    return false;
}

bool under(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/');
}

std::string realFolder(const std::string& folder) {
    char resolved[PATH_MAX];
    return ::realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
}

} // namespace

bool IsInstallFolder(const std::string& folder) {
    const std::string real = realFolder(folder);
#ifdef WENDLEMOOR_INSTALL_BINDIR
    if (real == realFolder(WENDLEMOOR_INSTALL_BINDIR))
        return true;
#endif
    // Where packages and installers put programs; a program found there is
    // shared by every user of the machine.
    for (const char* system :
         {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/opt", "/snap", "/app"})
        if (under(real, system))
            return true;
    return false;
}

bool FolderIsWritable(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0)
        return false;
    // access() says yes to root for any folder, so read the bits that apply
    // to us as an ordinary user would; access() still catches ACLs for others.
    const bool owner = st.st_uid == ::geteuid();
    const bool group = !owner && inGroup(st.st_gid);
    const mode_t need = owner   ? (S_IWUSR | S_IXUSR)
                        : group ? (S_IWGRP | S_IXGRP)
                                : (S_IWOTH | S_IXOTH);
    return (st.st_mode & need) == need && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

std::string XdgFolder(const char* variable, const std::string& fallback) {
    if (const char* v = std::getenv(variable); v && v[0] == '/')
        return v;
    std::string home = HomeFolder();
    if (home.empty() || home.back() != '/')
        home += '/';
    return home + fallback;
}

std::string NetrcFile() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/.netrc" : std::string();
}

std::string StateFolder() {
    return XdgFolder("XDG_STATE_HOME", ".local/state") + "/wendlemoor";
}

std::string ConfigFilePath(const std::string& exeDir) {
    std::string dir = exeDir.empty() ? "." : exeDir;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    const std::string beside = (dir == "/" ? "" : dir) + "/" + ConfigFileName;
    // Beside the program only when it was unpacked into a folder of the
    // user's own (or the file is there already): an installed program writing
    // there would serve every other user of the machine its configuration.
    struct stat st {};
    if (!IsInstallFolder(dir) &&
        (::stat(beside.c_str(), &st) == 0 ||
         (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && FolderIsWritable(dir))))
        return beside;
    return XdgFolder("XDG_CONFIG_HOME", ".config") + "/wendlemoor/" + ConfigFileName;
}

} // namespace platform

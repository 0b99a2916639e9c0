/*
 * Works out where the program's settings, state and netrc files live on Windows. ConfigFilePath
 * takes an existing file beside the program first, then that same place if the program is not
 * installed and its folder accepts new files, and otherwise the user's own settings folder. That
 * last choice goes through XdgFolder, which tries an environment variable, then a known folder of
 * the system, then a path built on HomeFolder. The two lookup helpers report "not found" as an
 * empty string, which sends the caller on to its next choice. Nothing is cached, so an answer
 * follows the environment and the disk at the time of the call.
 */
#include "platform/ConfigPath.h"

#include "platform/win/WinText.h"

#include <cstdlib>
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace platform {

namespace {

// Empty when the system cannot name the folder. The buffer must be freed after a failed call too,
// and CoTaskMemFree accepts null.
std::string knownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::string result;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)))
        result = win::Narrow(path);
    ::CoTaskMemFree(path);
    return result;
}

std::string envFolder(const char* variable) {
    const wchar_t* v = ::_wgetenv(win::Wide(variable).c_str());
    if (!v || !*v)
        return {};
    std::string s = win::Narrow(v);
    // Accepts "C:\x" and "\\server\share", but not "C:" or "C:x", which depend on the drive's
    // current folder. A value that is not absolute counts as unset.
    const bool absolute = (s.size() >= 3 && s[1] == ':' && (s[2] == '\\' || s[2] == '/')) ||
                          (s.size() >= 2 && (s[0] == '\\' || s[0] == '/') && s[0] == s[1]);
    return absolute ? s : std::string();
}

std::string withoutTrailingDelims(std::string s) {
    // Stops at three characters so that "C:\" keeps its delimiter; a bare "C:" would mean the
    // current folder of that drive.
    while (s.size() > 3 && (s.back() == '\\' || s.back() == '/'))
        s.pop_back();
    return s;
}

// Whether folder is path or lies below it, letter case aside.
bool inside(const std::string& folder, const std::string& path) {
    // An unknown folder contains nothing. Left in, it would become a lone "\" and match a network
    // path.
    if (path.empty())
        return false;
    // The added delimiter makes the match end where a name ends: "C:\Program Files\" does not
    // match "C:\Program Files (x86)\App\", while a folder still matches itself.
    const std::wstring f = win::Wide(withoutTrailingDelims(folder) + "\\");
    const std::wstring p = win::Wide(withoutTrailingDelims(path) + "\\");
    return f.size() >= p.size() &&
           ::CompareStringOrdinal(f.data(), int(p.size()), p.data(), int(p.size()), TRUE) ==
               CSTR_EQUAL;
}

} // namespace

bool FolderIsWritable(const std::string& folder) {
    const std::wstring w = win::WidePath(folder);
    const DWORD attr = ::GetFileAttributesW(w.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    // The folder's ACL decides, as it applies to this process: ask by making
    // a file that goes when its handle closes.
    std::wstring probe = w;
    if (!probe.empty() && probe.back() != L'\\')
        probe += L'\\';
    probe += L".wendlemoor-probe-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(::GetTickCount64());
    // CREATE_NEW refuses a name that already exists, so the probe cannot open and then delete
    // somebody's file.
    const HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN |
                                       FILE_FLAG_DELETE_ON_CLOSE,
                                   nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    ::CloseHandle(h);
    return true;
}

std::string HomeFolder() {
    if (std::string profile = knownFolder(FOLDERID_Profile); !profile.empty())
        return profile;
    if (std::string env = envFolder("USERPROFILE"); !env.empty())
        return env;
    // Last resort, so callers get a non-empty path.
    return "C:\\";
}

std::string XdgFolder(const char* variable, const std::string& fallback) {
    if (std::string v = envFolder(variable); !v.empty())
        return v;
    // Settings roam with the user; state, cache and data stay on the machine. Other names skip to
    // the fallback below the home folder.
    const std::string name = variable;
    std::string known;
    if (name == "XDG_CONFIG_HOME")
        known = knownFolder(FOLDERID_RoamingAppData);
    else if (name == "XDG_STATE_HOME" || name == "XDG_CACHE_HOME" || name == "XDG_DATA_HOME")
        known = knownFolder(FOLDERID_LocalAppData);
    if (!known.empty())
        return known;
    std::string home = HomeFolder();
    if (home.empty() || home.back() != '\\')
        home += '\\';
    std::string rest = fallback;
    for (char& c : rest)
        if (c == '/')
            c = '\\';
    return home + rest;
}

std::string NetrcFile() {
    std::string home = envFolder("HOME");
    if (home.empty())
        home = HomeFolder();
    home = withoutTrailingDelims(home);
    const std::string underscore = home + "\\_netrc", dot = home + "\\.netrc";
    // The dot name is used only when it is the sole one present; with both or neither, "_netrc" is
    // returned.
    const bool onlyDot =
        ::GetFileAttributesW(win::WidePath(underscore).c_str()) == INVALID_FILE_ATTRIBUTES &&
        ::GetFileAttributesW(win::WidePath(dot).c_str()) != INVALID_FILE_ATTRIBUTES;
    return onlyDot ? dot : underscore;
}

std::string StateFolder() {
    return XdgFolder("XDG_STATE_HOME", "AppData\\Local") + "\\Wendlemoor";
}

namespace {

// One separator: Qt names the program's folder with "/", the known folders
// come with "\\".
std::string backslashed(std::string s) {
    for (char& c : s)
        if (c == '/')
            c = '\\';
    return s;
}

} // namespace

std::string ConfigFilePath(const std::string& exeDir) {
    std::string dir =
        withoutTrailingDelims(backslashed(exeDir.empty() ? std::string(".") : exeDir));
    // Exactly one delimiter goes before the file name, whether dir is "D:\" or "D:\Apps".
    const std::string beside = dir + (dir.back() == '\\' ? "" : "\\") + ConfigFileName;
    const DWORD attr = ::GetFileAttributesW(win::WidePath(beside).c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY))
        return beside;
    // An installed copy keeps its settings with the user, not with the
    // program files an uninstall removes.
    bool installed = false;
    for (REFKNOWNFOLDERID id : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86,
                                FOLDERID_UserProgramFiles, FOLDERID_Windows})
        installed = installed || inside(dir, knownFolder(id));
    // Where a per-user installer puts programs, for systems that do not
    // name that folder (Wine 8).
    if (const std::string local = knownFolder(FOLDERID_LocalAppData); !local.empty())
        installed = installed || inside(dir, local + "\\Programs");
    // Being installed is checked first: an elevated process could write below Program Files and
    // would otherwise put its settings there.
    if (!installed && FolderIsWritable(dir))
        return beside;
    return XdgFolder("XDG_CONFIG_HOME", "AppData\\Roaming") + "\\Wendlemoor\\" + ConfigFileName;
}

} // namespace platform

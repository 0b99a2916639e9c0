#pragma once
// Where the configuration file lives: beside the executable when that folder
// can take it (the portable layout), else in the user's configuration folder,
// which an installed program (in /usr/bin) needs. Thread-safe.

#include <string>

namespace platform {

inline constexpr const char* ConfigFileName = "wendlemoor.ini";

// <exeDir>/wendlemoor.ini when exeDir is no install folder and that file
// exists or exeDir is the user's own (theirs, and writable by them), else
// $XDG_CONFIG_HOME/wendlemoor/wendlemoor.ini (~/.config/... when unset or not
// absolute). Makes no folder: the first write does. On Windows: beside the
// executable when the file is there, or when the folder is writable and is
// the user's own (not under a folder programs are installed in), else
// %APPDATA%\Wendlemoor\wendlemoor.ini.
std::string ConfigFilePath(const std::string& exeDir);

// Whether folder (links resolved) is where installed programs live: the
// build's own install folder for programs, or below /usr, /bin, /sbin, /lib*,
// /opt, /snap or /app.
bool IsInstallFolder(const std::string& folder);

// Whether this process may create files in folder. For root too: a folder
// whose mode grants no write to its owner, group or others as they apply to
// us is not writable, nor one on a read-only file system.
bool FolderIsWritable(const std::string& folder);

// $HOME, else the home folder of the account.
std::string HomeFolder();

// $<variable> when it holds an absolute path, else HomeFolder() + "/" + fallback.
// On Windows the fallback of XDG_CONFIG_HOME is the roaming application data
// folder (%APPDATA%) and that of XDG_STATE_HOME the local one (%LOCALAPPDATA%).
std::string XdgFolder(const char* variable, const std::string& fallback);

// The user's netrc, the logins curl and other FTP clients read: $HOME/.netrc
// ("" without a home); on Windows %HOME% or else %USERPROFILE%, _netrc there,
// or .netrc when only that one exists.
std::string NetrcFile();

// The folder of the state of each synchronization target:
// $XDG_STATE_HOME/wendlemoor (~/.local/state/wendlemoor), on Windows
// %LOCALAPPDATA%\Wendlemoor. Makes no folder.
std::string StateFolder();

} // namespace platform

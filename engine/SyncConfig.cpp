/*
 * Reads one named section of the configuration file into the settings and options a pass uses,
 * filling in defaults for missing fields. Names and remote folders are brought to one form here,
 * so that both front ends use them alike. ReadSection takes the section name as given; trimming is
 * left to ConfigName.
 */
#include "engine/SyncConfig.h"

#include "platform/ConfigPath.h"
#include "platform/IniFile.h"

#include <QCoreApplication>
#include <QDir>

namespace SyncConfig {

namespace {

std::string Utf8(const QString& s) {
    return s.toUtf8().toStdString();
}

// A fixed list instead of isspace, whose result is undefined for negative char values such as
// UTF-8 bytes can have.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

} // namespace

std::string ConfigFilePath() {
    return platform::ConfigFilePath(Utf8(QCoreApplication::applicationDirPath()));
}

std::string NormalizeRemoteFolder(const std::string& text) {
    std::string result = text;
    for (char& c : result)
        if (c == '\\')
            c = '/';
    // Empty text becomes "/", and "a\b" becomes "a/b/"; no leading slash is added.
    if (result.empty() || result.back() != '/')
        result += '/';
    return result;
}

std::string ConfigName(const std::string& name) {
    std::size_t begin = 0, end = name.size();
    while (begin < end && IsBlank(name[begin]))
        ++begin;
    // Stops at begin, so a name of blanks only ends with begin == end and becomes "Default".
    while (end > begin && IsBlank(name[end - 1]))
        --end;
    return begin == end ? std::string("Default") : name.substr(begin, end - begin);
}

SyncEngine::TPassSettings ReadSection(const platform::TIniSnapshot& ini, const std::string& name) {
    SyncEngine::TPassSettings s;
    s.Host = ini.ReadString(name, "Hostname", "");
    s.User = ini.ReadString(name, "Username", "");
    s.Password = ini.ReadString(name, "Password", "");
    // "c:\" names nothing here: the home folder is the natural start.
    s.LocalFolder = ini.ReadString(name, "Localdir", Utf8(QDir::homePath()));
    s.RemoteFolder = NormalizeRemoteFolder(ini.ReadString(name, "Hostdir", "\\"));
    s.Mask = ini.ReadString(name, "Filename", "*.*");
    return s;
}

SyncEngine::TSectionOptions ReadOptions(const platform::TIniSnapshot& ini, const std::string& name,
                                        std::vector<std::string>& warnings) {
    return SyncEngine::ReadSectionOptions(
        [&](const std::string& key) -> std::optional<std::string> {
            // A missing key must stay distinct from one present with an empty value, which
            // ReadString's default alone could not show.
            if (!ini.ValueExists(name, key))
                return std::nullopt;
            return ini.ReadString(name, key, "");
        },
        warnings);
}

} // namespace SyncConfig

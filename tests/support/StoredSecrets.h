#pragma once
// The throw-away keyring as another program sees it, over D-Bus
// (secret-entries.py): entries filed the way an earlier version of ours
// filed them (under a service and a configuration's name alone), and what an
// entry holds. For tests inside tests/support/with-keyring only.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// Runs the script with args; its exit code (-1: it did not run), and what it
// printed in out.
inline int RunSecretEntries(const QStringList& args, std::string* out = nullptr) {
    QProcess child;
    const auto script = std::filesystem::path(__FILE__).parent_path() / "secret-entries.py";
    child.start("/usr/bin/python3", QStringList{QString::fromStdString(script.string())} + args);
    if (!child.waitForFinished(20000) || child.exitStatus() != QProcess::NormalExit)
        return -1;
    if (out)
        *out = child.readAllStandardOutput().toStdString();
    return child.exitCode();
}

// Files secret under service and name as the earlier version's keychain
// library did (schema "org.qt.keychain", attributes user, server, type).
inline bool StoreEarlierSecret(const std::string& service, const std::string& name,
                               const std::string& secret) {
    return RunSecretEntries({"store-earlier", QString::fromStdString(service),
                             QString::fromStdString(name), QString::fromStdString(secret)}) == 0;
}

// Whether such an entry is there.
inline bool EarlierSecretExists(const std::string& service, const std::string& name) {
    return RunSecretEntries({"earlier-exists", QString::fromStdString(service),
                             QString::fromStdString(name)}) == 0;
}

struct TStoredEntry {
    std::string Label;
    std::map<std::string, std::string> Attributes; // "xdg:schema" included
    std::string Secret;
};

// Every entry whose "server" attribute is server, whatever its schema.
inline std::vector<TStoredEntry> EntriesForServer(const std::string& server) {
    std::string out;
    std::vector<TStoredEntry> entries;
    if (RunSecretEntries({"entries", QString::fromStdString(server)}, &out) != 0)
        return entries;
    TStoredEntry e;
    std::size_t at = 0;
    for (std::size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = out.substr(at, nl - at);
        const std::size_t tab = line.find('\t');
        const std::string kind = line.substr(0, tab);
        const std::string rest = tab == std::string::npos ? "" : line.substr(tab + 1);
        if (kind == "label") {
            e.Label = rest;
        } else if (kind == "secret") {
            e.Secret = rest;
        } else if (kind == "attr") {
            const std::size_t sep = rest.find('\t');
            e.Attributes[rest.substr(0, sep)] = rest.substr(sep + 1);
        } else if (kind == "end") {
            entries.push_back(e);
            e = TStoredEntry{};
        }
    }
    return entries;
}

} // namespace testsupport

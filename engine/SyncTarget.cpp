// A target from the fields as typed, and the name of its state file.

#include "engine/SyncState.h"
#include "engine/SyncStateCodec.h"

#include "ftp/FtpClient.h"
#include "platform/FileIdentity.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace SyncState {

namespace {

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

std::string trimBlanks(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// How versions before the scheme was named normalised the field: a scheme
// was taken for part of the host, and its port read as 21. Kept to find
// the state files they wrote.
std::string legacyHost(const std::string& field) {
    std::string h = trimBlanks(field);
    std::transform(h.begin(), h.end(), h.begin(), lowerAscii);
    if (h.empty())
        return h;
    std::string name, port;
    if (h[0] == '[') {
        const auto close = h.find(']');
        if (close == std::string::npos)
            return h;
        name = h.substr(0, close + 1);
        const std::string rest = h.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            return h;
        if (!rest.empty())
            port = rest.substr(1);
    } else if (const auto colons = std::count(h.begin(), h.end(), ':'); colons == 1) {
        name = h.substr(0, h.find(':'));
        port = h.substr(h.find(':') + 1);
    } else if (colons > 1) {
        name = "[" + h + "]";
    } else {
        name = h;
    }
    if (!port.empty() && std::all_of(port.begin(), port.end(), ::isdigit))
        port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
    return name + ":" + (port.empty() ? "21" : port);
}

std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The server a host field names: "host:port" for plain FTP (as it always
// was), "scheme://host:port" for the others, the port the scheme's own when
// none is typed, so "h" and "h:21" are one target and "sftp://h" another.
std::string normaliseHost(const std::string& field) {
    ftp::TServerName server;
    const std::string typed = trimBlanks(field);
    if (typed.empty() || !ftp::ServerOfHostField(typed, server))
        return legacyHost(field);
    const std::string hostPort = bracketed(server.Host) + ":" + std::to_string(server.Port);
    return server.Scheme == "ftp" ? hostPort : server.Scheme + "://" + hostPort;
}

// The host part of a state file's name: "ftpes_host_5330", "host_21".
std::string hostForName(const std::string& host) {
    const auto scheme = host.find("://");
    if (scheme == std::string::npos)
        return host;
    return host.substr(0, scheme) + "_" + host.substr(scheme + 3);
}

std::string sanitised(std::string_view s, std::size_t maxLength) {
    std::string out;
    for (unsigned char c : s) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        out.push_back(plain ? char(c) : '_');
    }
    if (out.size() > maxLength)
        out.erase(0, out.size() - maxLength); // the end tells folders apart best
    if (!out.empty() && out[0] == '.')
        out[0] = '_'; // no hidden files
    return out.empty() ? "_" : out;
}

} // namespace

TTarget TTarget::FromFields(const std::string& hostField, const std::string& user,
                            const std::string& localFolder, const std::string& remoteFolder) {
    TTarget t;
    t.Host = normaliseHost(hostField);
    t.User = user;
    // One folder is one target however its name is typed where the file
    // system takes any letter case: one state, one lock.
    t.LocalFolder = platform::IncludeTrailingPathDelimiter(
        platform::SpellingOnDisk(platform::ExpandFileName(localFolder)));
    t.RemoteFolder = remoteFolder;
    std::replace(t.RemoteFolder.begin(), t.RemoteFolder.end(), '\\', '/');
    if (t.RemoteFolder.empty() || t.RemoteFolder.back() != '/')
        t.RemoteFolder.push_back('/');
    return t;
}

namespace {

std::string fileName(const TTarget& target, const std::string& hostPart) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const std::string* field :
         {&target.Host, &target.User, &target.LocalFolder, &target.RemoteFolder}) {
        // The length first, so no two different targets feed the same bytes.
        h = detail::fnv1a(h, std::to_string(field->size()) + ":");
        h = detail::fnv1a(h, *field);
    }
    std::string tail = target.LocalFolder;
    while (!tail.empty() && tail.back() == '/')
        tail.pop_back();
    while (!tail.empty() && tail.front() == '/')
        tail.erase(0, 1);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return sanitised(target.User, 32) + "@" + sanitised(hostPart, 64) + "-" +
           (tail.empty() ? std::string("root") : sanitised(tail, 48)) + "-" + hex + ".state";
}

} // namespace

std::vector<std::pair<TTarget, std::string>> LegacyStateFiles(const TTarget& target) {
    std::vector<std::pair<TTarget, std::string>> out;
    const auto scheme = target.Host.find("://");
    const std::string schemePart =
        scheme == std::string::npos ? std::string("ftp://") : target.Host.substr(0, scheme + 3);
    const std::string hostPort =
        scheme == std::string::npos ? target.Host : target.Host.substr(scheme + 3);
    const std::string bare = hostPort.substr(0, hostPort.rfind(':'));
    for (const std::string& typed : {schemePart + hostPort, schemePart + bare}) {
        TTarget old = target;
        old.Host = legacyHost(typed);
        if (old.Host == target.Host ||
            std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.first == old; }))
            continue;
        out.emplace_back(old, fileName(old, old.Host));
    }
    return out;
}

std::string StateFileName(const TTarget& target) {
    return fileName(target, hostForName(target.Host));
}

} // namespace SyncState

/*
 * Turns the host and port settings into an Endpoint and builds file URLs on its base URL.
 * parseHost() strips the scheme, splits host from port, checks both, and only then derives the
 * strings that messages and curl use. ServerOfHostField() runs the same parser, so a host field is
 * read by the same rules there.
 */
#include "ftp/FtpEndpoint.h"

#include "ftp/FtpClient.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "ftp/FtpSystem.h"
#include <strings.h>

namespace ftp::detail {

namespace {

// Bytes from 0x80 up pass, so UTF-8 host names are accepted. The parameter is unsigned because
// isalnum is undefined for negative values.
bool validHostChar(unsigned char c) {
    return isalnum(c) || c == '-' || c == '.' || c == '_' || c >= 0x80;
}

// The limit of five digits keeps stoi from overflowing: "99999" is converted and then fails the
// range check, as "0" does. `port` may have been overwritten even when the result is false.
bool parsePort(const std::string& s, int& port) {
    if (s.empty() || s.size() > 5 ||
        !std::all_of(s.begin(), s.end(), [](unsigned char c) { return isdigit(c); }))
        return false;
    port = std::stoi(s);
    return port >= 1 && port <= 65535;
}

struct SchemeInfo {
    const char* prefix;
    Scheme scheme;
    const char* urlScheme;
    int defaultPort;
};
// Rows must stay in the order of the Scheme enum, because urlScheme() uses its value as the index.
// Explicit TLS has the plain "ftp" URL scheme since it starts on an ordinary FTP connection.
constexpr SchemeInfo Schemes[] = {{"ftp://", Scheme::Ftp, "ftp", 21},
                                  {"ftpes://", Scheme::Explicit, "ftp", 21},
                                  {"ftps://", Scheme::Implicit, "ftps", 990},
                                  {"sftp://", Scheme::Sftp, "sftp", 22}};

} // namespace

bool isTls(Scheme s) {
    return s == Scheme::Explicit || s == Scheme::Implicit;
}

const char* urlScheme(Scheme s) {
    return Schemes[static_cast<int>(s)].urlScheme;
}

bool parseHost(const std::string& hostName, const std::string& portSetting, Endpoint& at,
               std::string& err) {
    std::string in = hostName;
    std::string name, portText;
    at.scheme = Scheme::Ftp;
    int schemePort = 21;
    if (size_t sep = in.find("://"); sep != std::string::npos) {
        const SchemeInfo* known = nullptr;
        for (const auto& info : Schemes)
            if (strncasecmp(in.c_str(), info.prefix, strlen(info.prefix)) == 0)
                known = &info;
        if (!known) {
            err = "Unknown scheme \"" + in.substr(0, sep + 3) +
                  "\" in the host name (use ftp://, ftpes://, ftps:// or sftp://); nothing "
                  "was sent";
            return false;
        }
        at.scheme = known->scheme;
        schemePort = known->defaultPort;
        in = in.substr(sep + 3);
        if (!in.empty() && in.back() == '/')
            in.pop_back();
    }
    if (in.empty()) {
        err = "No host name given";
        return false;
    }
    bool v6 = false;
    // Brackets are handled before colons are counted, as an IPv6 address has colons of its own:
    // "[::1]:2121" gives name "::1" and port text "2121".
    if (in[0] == '[') {
        size_t close = in.find(']');
        if (close == std::string::npos) {
            err = "Invalid host name";
            return false;
        }
        name = in.substr(1, close - 1);
        std::string rest = in.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                err = "Invalid host name";
                return false;
            }
            portText = rest.substr(1);
            if (portText.empty()) {
                err = "Invalid port in host name";
                return false;
            }
        }
        v6 = true;
    } else if (std::count(in.begin(), in.end(), ':') == 1) {
        name = in.substr(0, in.find(':'));
        portText = in.substr(in.find(':') + 1);
        if (portText.empty()) {
            err = "Invalid port in host name";
            return false;
        }
    } else {
        // No colon means a plain name; two or more mean an IPv6 address without brackets, which
        // leaves the port to the setting.
        name = in;
        v6 = in.find(':') != std::string::npos;
    }
    bool valid = !name.empty();
    for (unsigned char c : name) {
        if (v6 ? !(isxdigit(c) || c == ':' || c == '.') : !validHostChar(c))
            valid = false;
    }
    if (!valid) {
        err = "Invalid host name";
        return false;
    }
    if (!portText.empty()) {
        if (!parsePort(portText, at.port)) {
            err = "Invalid port in host name";
            return false;
        }
    } else if (portSetting == "ftp") {
        at.port = schemePort;
    } else if (!parsePort(portSetting, at.port)) {
        if (servent* s = getservbyname(portSetting.c_str(), "tcp")) {
            // getservbyname returns the port in network byte order.
            at.port = ntohs(static_cast<uint16_t>(s->s_port));
        } else {
            err = "Invalid port \"" + portSetting + "\"";
            return false;
        }
    }
    // An IPv6 address gets its brackets back, whether or not they were typed, so that the port can
    // follow: "::1" with port 21 becomes "[::1]:21".
    at.host = v6 ? "[" + name + "]" : name;
    at.bareHost = name;
    at.where = at.host + ":" + std::to_string(at.port);
    at.baseUrl = std::string(urlScheme(at.scheme)) + "://" + at.where + "/";
    return true;
}

std::string fileUrl(const Endpoint& at, CURL* easy, const std::string& remote) {
    std::string url = at.baseUrl;
    size_t start = 0;
    if (at.scheme == Scheme::Sftp) {
        // SFTP paths are absolute; "~/" is the login folder.
        if (remote[0] == '/')
            start = 1;
        else
            url += "~/";
    } else if (remote[0] == '/') {
        // In an FTP URL the slash after the host is only a separator, so an absolute path needs an
        // encoded one: "/a b/c" becomes "%2Fa%20b/c" after the base URL.
        url += "%2F";
        start = 1;
    }
    // The path is split at slashes first, since escaping it whole would encode them too. With <=,
    // a path ending in a slash runs one last round on an empty segment, and "dir/" stays "dir/".
    while (start <= remote.size()) {
        size_t end = remote.find('/', start);
        if (end == std::string::npos)
            end = remote.size();
        std::string segment = remote.substr(start, end - start);
        char* esc = curl_easy_escape(easy, segment.c_str(), static_cast<int>(segment.size()));
        url += esc ? esc : "";
        curl_free(esc);
        if (end < remote.size())
            url += '/';
        start = end + 1;
    }
    return url;
}

} // namespace ftp::detail

namespace ftp {

bool ServerOfHostField(const std::string& hostField, TServerName& server) {
    detail::Endpoint at;
    std::string err;
    if (!detail::parseHost(hostField, "ftp", at, err))
        return false;
    // Indexed by the Scheme value, so the order must match the enum. Unlike urlScheme(), it keeps
    // "ftpes" apart from "ftp".
    static const char* const names[] = {"ftp", "ftpes", "ftps", "sftp"};
    server.Scheme = names[static_cast<int>(at.scheme)];
    server.Host = at.bareHost;
    std::transform(server.Host.begin(), server.Host.end(), server.Host.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    server.Port = at.port;
    return true;
}

} // namespace ftp

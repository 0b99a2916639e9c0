#include "frontend/SyncNetrc.h"

#include "platform/ConfigPath.h"
#include "platform/FileIo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace SyncNetrc {

namespace {

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Where the macdef body that follows its name line ends: after the first
// empty line, "\r\n" line ends included (a file written on Windows).
std::size_t MacdefEnd(const std::string& text, std::size_t from) {
    std::size_t line = text.find('\n', from);
    while (line != std::string::npos) {
        std::size_t next = line + 1;
        if (next < text.size() && text[next] == '\r')
            ++next;
        if (next >= text.size())
            return text.size();
        if (text[next] == '\n')
            return next + 1;
        line = text.find('\n', next);
    }
    return text.size();
}

// Whitespace-separated tokens; "..." may hold blanks, with \" and \\ inside.
// A macdef's body runs to the next empty line and is not tokens.
std::vector<std::string> Tokens(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsSpace(text[i]))
            ++i;
        if (i >= text.size())
            break;
        std::string token;
        if (text[i] == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size())
                    ++i;
                token += text[i];
            }
            ++i; // the closing quote
        } else {
            while (i < text.size() && !IsSpace(text[i]))
                token += text[i++];
        }
        out.push_back(token);
        if (token == "macdef") {
            // Its name ends the line; the body follows up to an empty line.
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
                ++i;
            std::size_t nameEnd = i;
            while (nameEnd < text.size() && !IsSpace(text[nameEnd]))
                ++nameEnd;
            out.push_back(text.substr(i, nameEnd - i));
            i = MacdefEnd(text, nameEnd);
        }
    }
    return out;
}

struct Entry {
    bool isDefault = false;
    std::string machine, login, password;
    bool hasLogin = false;
};

std::vector<Entry> Entries(const std::string& text) {
    std::vector<Entry> entries;
    const std::vector<std::string> tokens = Tokens(text);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        const bool hasValue = i + 1 < tokens.size();
        if (t == "machine" && hasValue) {
            entries.push_back({});
            entries.back().machine = tokens[++i];
        } else if (t == "default") {
            entries.push_back({});
            entries.back().isDefault = true;
        } else if (t == "macdef" && hasValue) {
            ++i;
        } else if (!entries.empty() && hasValue && (t == "login" || t == "user")) {
            entries.back().login = tokens[++i];
            entries.back().hasLogin = true;
        } else if (!entries.empty() && hasValue && (t == "password" || t == "passwd")) {
            entries.back().password = tokens[++i];
        } else if (!entries.empty() && hasValue && t == "account") {
            ++i;
        }
    }
    return entries;
}

} // namespace

std::string DefaultPath() {
    return platform::NetrcFile();
}

std::string HostOf(const std::string& hostField) {
    // "ftpes://host:990/": the machine is what lies between scheme and port.
    std::string field = hostField;
    if (const std::size_t sep = field.find("://"); sep != std::string::npos)
        field.erase(0, sep + 3);
    while (!field.empty() && field.back() == '/')
        field.pop_back();
    if (!field.empty() && field[0] == '[') {
        const std::size_t close = field.find(']');
        return close == std::string::npos ? field.substr(1) : field.substr(1, close - 1);
    }
    const std::size_t colon = field.find(':');
    // Two colons or more: a bare v6 address, no port.
    if (colon != std::string::npos && field.find(':', colon + 1) == std::string::npos)
        return field.substr(0, colon);
    return field;
}

TLookup Lookup(const std::string& path, const std::string& host, const std::string& user) {
    TLookup r;
    if (path.empty())
        return r;
    std::string text;
    platform::EPrivacy privacy = platform::EPrivacy::Private;
    if (const int err = platform::ReadPrivateFile(path, text, privacy)) {
        if (err != ENOENT) {
            r.status = TLookup::Refused;
            r.Message = path + " not read: " + std::strerror(err);
        }
        return r;
    }
    if (privacy == platform::EPrivacy::OthersMayRead) {
        r.status = TLookup::Refused;
        r.Message = path + " not used: group or others may read it (chmod 600 " + path + ")";
        return r;
    }
    if (privacy == platform::EPrivacy::OtherOwner) {
        r.status = TLookup::Refused;
        r.Message = path + " not used: it belongs to another user";
        return r;
    }

    r.status = TLookup::NoEntry;
    const std::vector<Entry> entries = Entries(text);
    auto fits = [&](const Entry& e) { return user.empty() || !e.hasLogin || e.login == user; };
    for (bool wantDefault : {false, true}) {
        for (const Entry& e : entries) {
            if (e.isDefault != wantDefault || (!wantDefault && !EqualNoCase(e.machine, host)) ||
                !fits(e))
                continue;
            r.status = TLookup::Found;
            r.Login = e.login;
            r.Password = e.password;
            return r;
        }
    }
    return r;
}

} // namespace SyncNetrc

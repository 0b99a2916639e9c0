// Listings and the facts of single files: a folder's entries, each file's
// size and time, asked together where the dialogue allows.

#include "ftp/FtpClientImpl.h"
#include "ftp/FtpListing.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

namespace ftp {

using detail::checkPath;
using detail::hasControlCharacter;

bool TFtpClient::List(const std::string& folder, std::vector<TRemoteEntry>& entries) {
    entries.clear();
    d->listRefused = 0;
    std::vector<std::string> features;
    if (!Features(features) || !checkPath(*d, folder))
        return false;
    const std::string dir = folder.back() == '/' ? folder : folder + "/";
    d->fetched.clear();
    const bool ok = d->back->list(dir, features, entries);
    d->fetched.clear();
    d->fetched.shrink_to_fit();
    return ok;
}

bool TFtpClient::Impl::takeListing(const std::string& dir, bool mlsd,
                                   std::vector<TRemoteEntry>& entries) {
    TParsedListing parsed = ParseListing(fetched, mlsd);
    listRefused = parsed.Refused;
    if (parsed.TooMany) {
        fail("The server listed more than " + std::to_string(kMaxListingEntries) + " entries in " +
             dir);
        return false;
    }
    entries = std::move(parsed.Entries);
    return true;
}

std::size_t TFtpClient::ListingRefused() const {
    return d->listRefused;
}

bool TFtpClient::ModifyTimes(const std::vector<std::string>& paths,
                             std::vector<std::int64_t>& times) {
    times.assign(paths.size(), -1);
    std::vector<std::string> features;
    if (!Features(features))
        return false;
    return d->back->modifyTimes(paths, features, times);
}

namespace detail {

namespace {

// "213 20240102030405" or "213 20240102030405.123", UTC; 0 when not so.
std::int64_t mdtmSeconds(const std::string& reply) {
    return std::max<std::int64_t>(ParseMdtmReply(reply), 0);
}

} // namespace

bool readStat(bool mlst, const std::vector<Reply>& replies, const std::string& name,
              TFtpClient::TStat& out, std::string& why, int& code) {
    out = TFtpClient::TStat{};
    const Reply& first = replies.front();
    if (mlst) {
        if (first.code == 550)
            return true; // no such file
        if (first.code != 250) {
            why = first.last();
            code = first.code;
            return false;
        }
        for (const std::string& line : first.lines)
            if (line.size() > 1 && line[0] == ' ' && ParseMlsdLine(line.substr(1), out.Entry)) {
                out.Exists = !out.Entry.Folder;
                out.Entry.Name = name;
                return true;
            }
        why = "No facts in the reply to MLST " + name;
        code = 0;
        return false;
    }
    const Reply& time = replies[1];
    if (first.code == 550 || (first.code >= 500 && time.code == 550))
        return true;
    if (first.code == 213) {
        const long long n = std::strtoll(first.last().c_str() + 4, nullptr, 10);
        out.Entry.Size = n >= 0 ? n : -1;
    } else if (first.code != 500 && first.code != 502 && first.code != 504) {
        why = first.last();
        code = first.code;
        return false;
    }
    if (time.code == 213)
        out.Entry.Modify = mdtmSeconds(time.last());
    out.Entry.Name = name;
    out.Exists = true;
    return true;
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool statByListing(TFtpClient& c, const std::vector<std::string>& paths,
                   std::vector<TFtpClient::TStat>& out) {
    std::map<std::string, std::vector<TRemoteEntry>> listed;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!out[i].Error.empty())
            continue;
        const std::size_t slash = paths[i].rfind('/');
        const std::string folder = slash == std::string::npos ? "." : paths[i].substr(0, slash + 1);
        auto at = listed.find(folder);
        if (at == listed.end()) {
            std::vector<TRemoteEntry> entries;
            if (!c.List(folder, entries))
                return false;
            at = listed.emplace(folder, std::move(entries)).first;
        }
        out[i].Known = true;
        for (const TRemoteEntry& e : at->second)
            if (!e.Folder && e.Name == baseName(paths[i])) {
                out[i].Entry = e;
                out[i].Exists = true;
            }
    }
    return true;
}

} // namespace detail

bool TFtpClient::Stat(const std::string& path, TRemoteEntry& entry, bool& exists) {
    std::vector<TStat> one;
    const bool asked = StatAll({path}, one);
    const bool ok = asked && one.front().Known;
    entry = ok ? one.front().Entry : TRemoteEntry{};
    exists = ok && one.front().Exists;
    if (asked && !ok)
        d->fail(one.front().Error, one.front().Code);
    return ok;
}

bool TFtpClient::StatAll(const std::vector<std::string>& paths, std::vector<TStat>& out) {
    out.assign(paths.size(), TStat{});
    std::vector<std::string> features;
    if (!Features(features))
        return false;
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (paths[i].empty() || hasControlCharacter(paths[i]))
            out[i].Error = "Remote name contains a control character; not asked";
    return d->back->statAll(paths, features, out);
}

} // namespace ftp

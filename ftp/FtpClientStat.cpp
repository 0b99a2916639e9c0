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
using detail::offers;

// A folder whose path holds a space is listed from inside it: some servers
// split "LIST /a b" at the space. LIST asks for dot files (-a), which some
// servers hide; MLSD lists them anyway. An empty answer to "LIST -a /a" is
// asked again from inside: some servers take "-a /a" for one name.
bool TFtpClient::Impl::listOnWire(const std::string& dir, bool mlsd) {
    const std::string named = dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir;
    const bool spaced = named.find(' ') != std::string::npos;
    bool ok = listFolder(named, mlsd, spaced);
    if (ok && !mlsd && !spaced && !listPlain && fetched.empty())
        ok = listFolder(named, mlsd, true);
    return ok;
}

bool TFtpClient::Impl::listFolder(const std::string& named, bool mlsd, bool inside) {
    std::string back;
    if (inside && (!loginFolder(back) || !run({"CWD " + named}, "")))
        return false;
    auto list = [&](const std::string& verb) {
        return wire.receive(inside ? verb : verb + " " + named, fetched);
    };
    bool ok = false;
    if (mlsd) {
        ok = list("MLSD");
    } else {
        ok = !listPlain && list("LIST -a");
        if (!ok && (listPlain || (wire.ready() && errorCode >= 450))) {
            const bool refusedDashA = !listPlain;
            const std::string why = error;
            const int code = errorCode;
            ok = list("LIST");
            if (ok && refusedDashA) {
                listPlain = true;
                display("The server refused LIST -a; names beginning with a dot may be missing "
                        "from its listings");
            } else if (!ok && refusedDashA && wire.ready()) {
                fail(why, code); // the folder was refused, not the option
            }
        }
    }
    if (inside) {
        const std::string error0 = error;
        const int code0 = errorCode;
        const TFailure failure0 = failure;
        const bool returned = run({"CWD " + back}, "");
        if (!ok) {
            failure = failure0;
            error = error0;
            errorCode = code0;
        }
        ok = ok && returned;
    }
    return ok;
}

bool TFtpClient::List(const std::string& folder, std::vector<TRemoteEntry>& entries) {
    entries.clear();
    d->listRefused = 0;
    std::vector<std::string> features;
    if (!Features(features) || !checkPath(*d, folder))
        return false;
    const bool sftp = d->at.scheme == detail::Scheme::Sftp;
    const bool mlsd = !sftp && offers(features, "MLST");
    const std::string dir = folder.back() == '/' ? folder : folder + "/";
    CURLcode rc = CURLE_OK;
    bool ok = false;
    d->fetched.clear();
    if (d->onWire)
        ok = d->listOnWire(dir, mlsd);
    else {
        const std::string url = detail::fileUrl(d->at, d->easy, dir);
        d->begin(detail::Op::Fetch);
        if (sftp)
            d->display("> LIST " + dir);
        d->fetchLimit = std::size_t(1) << 30;
        d->fetchCut = false;
        curl_easy_setopt(d->easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(d->easy, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(d->easy, CURLOPT_UPLOAD, 0L);
        if (mlsd)
            curl_easy_setopt(d->easy, CURLOPT_CUSTOMREQUEST, "MLSD");
        rc = d->perform();
        curl_easy_setopt(d->easy, CURLOPT_CUSTOMREQUEST, nullptr);
        ok = rc == CURLE_OK && !d->aborted && !d->clock.timedOut && !d->reconnectRefused &&
             !d->fetchCut;
    }
    if (ok) {
        TParsedListing parsed = ParseListing(d->fetched, mlsd);
        d->listRefused = parsed.Refused;
        if (parsed.TooMany) {
            d->fail("The server listed more than " + std::to_string(kMaxListingEntries) +
                    " entries in " + dir);
            ok = false;
        } else {
            entries = std::move(parsed.Entries);
        }
        if (sftp)
            d->display("< " + std::to_string(entries.size()) + " entries");
    } else if (!d->onWire) {
        d->explain(rc);
    }
    d->fetched.clear();
    d->fetched.shrink_to_fit();
    if (!d->onWire)
        d->settle(ok);
    return ok;
}

std::size_t TFtpClient::ListingRefused() const { return d->listRefused; }

bool TFtpClient::ModifyTimes(const std::vector<std::string>& paths,
                             std::vector<std::int64_t>& times) {
    times.assign(paths.size(), -1);
    std::vector<std::string> features;
    if (!Features(features))
        return false;
    if (!d->onWire || !offers(features, "MDTM")) {
        d->fail("", 0);
        return false;
    }
    // Sent together, a few at a time: one round trip per batch, not per file.
    constexpr std::size_t batch = 32;
    std::vector<std::string> commands;
    std::vector<detail::Reply> got;
    for (std::size_t at = 0; at < paths.size(); at += batch) {
        commands.clear();
        for (std::size_t i = at; i < std::min(paths.size(), at + batch); ++i) {
            if (!checkPath(*d, paths[i]))
                return false;
            commands.push_back("MDTM " + paths[i]);
        }
        if (!d->live() || !d->wire.exchange(commands, got))
            return false;
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i].code == 213)
                times[at + i] = ParseMdtmReply(got[i].last());
    }
    return true;
}

namespace {

// "213 20240102030405" or "213 20240102030405.123", UTC; 0 when not so.
std::int64_t mdtmSeconds(const std::string& reply) {
    return std::max<std::int64_t>(ParseMdtmReply(reply), 0);
}

// What the replies about one file say: to MLST, or to SIZE and MDTM. False
// with why set when they tell neither the file nor its absence.
bool readStat(bool mlst, const std::vector<detail::Reply>& replies, const std::string& name,
              TFtpClient::TStat& out, std::string& why, int& code) {
    out = TFtpClient::TStat{};
    const detail::Reply& first = replies.front();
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
    const detail::Reply& time = replies[1];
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

// curl's SFTP has no stat that leaves a missing file missing: the listing of
// the folder names it, one listing for each folder.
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

} // namespace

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
    if (d->at.scheme == detail::Scheme::Sftp)
        return statByListing(*this, paths, out);
    const bool mlst = offers(features, "MLST");
    const std::size_t per = mlst ? 1 : 2; // commands for each file
    // Our dialogue sends a group of questions together, so n files cost
    // about n / kGroup round trips; curl's asks one at a time.
    constexpr std::size_t kGroup = 32;
    for (std::size_t from = 0; from < paths.size(); from += kGroup) {
        const std::size_t to = std::min(paths.size(), from + kGroup);
        std::vector<std::string> commands;
        // Servers answer SIZE in binary mode only.
        const bool type = !mlst && (d->onWire ? !d->wire.binaryInForce() : !d->binarySet);
        if (type)
            commands.push_back("TYPE I");
        std::vector<std::size_t> asked;
        for (std::size_t i = from; i < to; ++i) {
            if (!out[i].Error.empty())
                continue;
            asked.push_back(i);
            if (mlst) {
                commands.push_back("MLST " + paths[i]);
            } else {
                commands.push_back("SIZE " + paths[i]);
                commands.push_back("MDTM " + paths[i]);
            }
        }
        if (asked.empty())
            continue;
        std::vector<detail::Reply> got;
        if (d->onWire) {
            if (!d->wire.exchange(commands, got))
                return false;
        } else {
            for (const std::string& command : commands) {
                detail::Reply r;
                if (d->run({command}, "")) {
                    r.code = d->lastCode;
                    r.lines =
                        d->replies.empty() ? std::vector<std::string>{d->lastLine} : d->replies;
                } else if (d->live()) {
                    r.code = d->errorCode;
                    r.lines = {d->error};
                } else {
                    return false;
                }
                got.push_back(std::move(r));
            }
        }
        if (got.size() != commands.size()) {
            d->fail("No reply to " + commands.back());
            return false;
        }
        std::size_t at = 0;
        if (type) {
            if (got[0].code == 200) {
                d->binarySet = true;
                if (d->onWire)
                    d->wire.noteBinary();
            }
            at = 1;
        }
        for (const std::size_t i : asked) {
            const std::vector<detail::Reply> mine(got.begin() + std::ptrdiff_t(at),
                                                  got.begin() + std::ptrdiff_t(at + per));
            at += per;
            out[i].Known =
                readStat(mlst, mine, baseName(paths[i]), out[i], out[i].Error, out[i].Code);
        }
    }
    return true;
}

} // namespace ftp

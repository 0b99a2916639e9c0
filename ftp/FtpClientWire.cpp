// TFtpClient's ftp://, ftpes:// and ftps:// operations, on our own
// dialogue (FtpWire.h): commands sent together where the server takes
// them so, each reply judged by the command it answers.

#include "ftp/FtpClientImpl.h"

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace ftp {

using detail::offers;
using detail::sizeIn;

struct TFtpClient::Impl::OnWire final : Backend {
    explicit OnWire(Impl& impl) : d(impl), wire(impl.wire) {}

    bool connect() override;
    bool ready() override { return wire.ready(); }
    bool connected() const override { return wire.connected(); }
    bool typeSet(bool binary) override { return wire.typeSet(binary); }
    bool put(int fd, std::int64_t size) override;
    bool run(const std::vector<std::string>& commands, const std::string& shown,
             bool passiveBehind) override;
    bool size(const std::string& path, std::int64_t& size) override;
    bool rename(const std::string& from, const std::string& to) override {
        return d.renameReplacing(from, to);
    }
    bool remove(const std::string& path) override { return d.run({"DELE " + path}, ""); }
    bool makeFolder(const std::string& path) override { return d.run({"MKD " + path}, ""); }
    bool features() override;
    bool list(const std::string& dir, const std::vector<std::string>& features,
              std::vector<TRemoteEntry>& entries) override;
    bool statAll(const std::vector<std::string>& paths, const std::vector<std::string>& features,
                 std::vector<TStat>& out) override;
    bool modifyTimes(const std::vector<std::string>& paths,
                     const std::vector<std::string>& features,
                     std::vector<std::int64_t>& times) override;
    bool setTime(const std::string& path, const std::tm& utc,
                 const std::vector<std::string>& features) override;
    bool folderExists(const std::string& path, bool& exists) override;
    bool quit() override;
    void hold() override {
        d.sendWaiting();
        wire.hold(d.q.KeepAliveEvery, d.q.HoldFor);
    }
    bool canWait() const override { return wire.connected(); }
    bool dataFailed() const override { return wire.dataFailed(); }
    bool oneAtATime() const override { return wire.oneAtATime(); }

private:
    // The login folder (PWD, asked once per connection).
    bool loginFolder(std::string& folder);
    bool listOnWire(const std::string& dir, bool mlsd);
    bool listFolder(const std::string& named, bool mlsd, bool inside);

    Impl& d;
    detail::Wire& wire;
    // The login folder, asked (PWD) the first time a check needs to go back there.
    std::string entryPath;
    bool listPlain = false; // the server refused "LIST -a"
};

std::unique_ptr<TFtpClient::Impl::Backend> TFtpClient::Impl::makeOnWire(Impl& d) {
    return std::make_unique<OnWire>(d);
}

bool TFtpClient::Impl::OnWire::connect() {
    if (wire.resume())
        return true;
    d.display("Connecting to " + d.at.where);
    d.op = detail::Op::Connect;
    entryPath.clear();
    return wire.connect();
}

bool TFtpClient::Impl::OnWire::put(int fd, std::int64_t size) {
    const TFtpClient& q = d.q;
    if (!d.needDirect.empty()) {
        d.sendWaiting();
        if (!wire.ready())
            return false;
        d.fail("", 0);
    }
    const std::vector<std::string> ahead = d.waitingCommands();
    std::vector<detail::Reply> aheadReplies;
    bool ok = wire.put(fd, size, q.HostFileName, q.ResumeOffset, ahead, &aheadReplies);
    // None came when nothing was sent (the connection stands); some,
    // when the connection was lost on the way.
    if (!ahead.empty())
        d.settleWaiting(aheadReplies, !wire.connected(), d.error);
    // Behind it the next store's passive request: the check costs that
    // store nothing.
    if (ok && q.AskSizeAfterStore && !d.lacking().size &&
        d.run({"SIZE " + q.HostFileName}, "", true))
        d.storedSize = sizeIn(d.lastLine);
    else if (ok && q.AskSizeAfterStore && !wire.connected())
        ok = false;
    if (ok)
        d.fail("", 0); // a refused SIZE leaves the size unsaid
    d.fileSent = ok ? wire.bytesStored() : 0;
    d.lastStored = ok ? q.HostFileName : std::string();
    return ok;
}

bool TFtpClient::Impl::OnWire::run(const std::vector<std::string>& commands, const std::string&,
                                   bool passiveBehind) {
    std::vector<detail::Reply> got;
    if (!wire.exchange(commands, got, passiveBehind))
        return false;
    d.replies.clear();
    for (const detail::Reply& r : got)
        d.replies.insert(d.replies.end(), r.lines.begin(), r.lines.end());
    d.lastLine = got.empty() ? std::string() : got.back().last();
    d.lastCode = got.empty() ? 0 : got.back().code;
    for (const detail::Reply& r : got) {
        if (r.code >= 400 || r.code < 200) {
            d.fail(r.last(), r.code);
            return false;
        }
    }
    return true;
}

// 257 "/home/user" is the current directory ("" inside stands for ").
bool TFtpClient::Impl::OnWire::loginFolder(std::string& folder) {
    if (entryPath.empty()) {
        if (!d.run({"PWD"}, ""))
            return false;
        const std::string& line = d.lastLine;
        const std::size_t open = line.find('"');
        const std::size_t close = line.rfind('"');
        if (d.lastCode != 257 || open == std::string::npos || close <= open + 1) {
            d.fail("No folder in the reply to PWD: " + line);
            return false;
        }
        for (std::size_t i = open + 1; i < close; ++i) {
            entryPath += line[i];
            if (line[i] == '"' && i + 1 < close && line[i + 1] == '"')
                ++i;
        }
    }
    folder = entryPath;
    return true;
}

bool TFtpClient::Impl::OnWire::size(const std::string& path, std::int64_t& size) {
    std::vector<std::string> commands;
    // Servers answer SIZE in binary mode only (and count bytes so).
    if (!wire.binaryInForce())
        commands.push_back("TYPE I");
    if (d.lacking().size)
        return d.sizeWithoutSize(path, size);
    commands.push_back("SIZE " + path);
    if (!d.run(commands, "SIZE " + path)) {
        const int code = d.errorCode;
        if (!d.live() || (code != 500 && code != 502 && code != 504))
            return false;
        d.lacking().size = true;
        return d.sizeWithoutSize(path, size);
    }
    wire.noteBinary();
    size = sizeIn(d.lastLine);
    if (size < 0) {
        d.fail("No size in the reply to SIZE " + path + ": " + d.lastLine);
        return false;
    }
    return true;
}

bool TFtpClient::Impl::OnWire::features() {
    if (d.featuresAsked)
        return true;
    if (!d.run({"FEAT"}, "")) {
        if (!d.live())
            return false;
        d.fail("", 0); // no FEAT: nothing offered
    } else {
        for (const std::string& line : d.replies) {
            if (line.size() < 2 || line[0] != ' ')
                continue; // the frame: "211-Features:", "211 End"
            std::string f = line.substr(1);
            while (!f.empty() && f.back() == ' ')
                f.pop_back();
            d.features.push_back(f);
        }
    }
    d.featuresAsked = true;
    return true;
}

bool TFtpClient::Impl::OnWire::list(const std::string& dir,
                                    const std::vector<std::string>& features,
                                    std::vector<TRemoteEntry>& entries) {
    const bool mlsd = offers(features, "MLST");
    return listOnWire(dir, mlsd) && d.takeListing(dir, mlsd, entries);
}

// A folder whose path holds a space is listed from inside it: some servers
// split "LIST /a b" at the space. LIST asks for dot files (-a), which some
// servers hide; MLSD lists them anyway. An empty answer to "LIST -a /a" is
// asked again from inside: some servers take "-a /a" for one name.
bool TFtpClient::Impl::OnWire::listOnWire(const std::string& dir, bool mlsd) {
    const std::string named = dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir;
    const bool spaced = named.find(' ') != std::string::npos;
    bool ok = listFolder(named, mlsd, spaced);
    if (ok && !mlsd && !spaced && !listPlain && d.fetched.empty())
        ok = listFolder(named, mlsd, true);
    return ok;
}

bool TFtpClient::Impl::OnWire::listFolder(const std::string& named, bool mlsd, bool inside) {
    std::string back;
    if (inside && (!loginFolder(back) || !d.run({"CWD " + named}, "")))
        return false;
    auto list = [&](const std::string& verb) {
        return wire.receive(inside ? verb : verb + " " + named, d.fetched);
    };
    bool ok = false;
    if (mlsd) {
        ok = list("MLSD");
    } else {
        ok = !listPlain && list("LIST -a");
        if (!ok && (listPlain || (wire.ready() && d.errorCode >= 450))) {
            const bool refusedDashA = !listPlain;
            const std::string why = d.error;
            const int code = d.errorCode;
            ok = list("LIST");
            if (ok && refusedDashA) {
                listPlain = true;
                d.display("The server refused LIST -a; names beginning with a dot may be missing "
                          "from its listings");
            } else if (!ok && refusedDashA && wire.ready()) {
                d.fail(why, code); // the folder was refused, not the option
            }
        }
    }
    if (inside) {
        const std::string error0 = d.error;
        const int code0 = d.errorCode;
        const TFailure failure0 = d.failure;
        const bool returned = d.run({"CWD " + back}, "");
        if (!ok) {
            d.failure = failure0;
            d.error = error0;
            d.errorCode = code0;
        }
        ok = ok && returned;
    }
    return ok;
}

bool TFtpClient::Impl::OnWire::statAll(const std::vector<std::string>& paths,
                                       const std::vector<std::string>& features,
                                       std::vector<TStat>& out) {
    const bool mlst = offers(features, "MLST");
    const std::size_t per = mlst ? 1 : 2; // commands for each file
    // A group of questions goes together: n files cost about n / kGroup
    // round trips.
    constexpr std::size_t kGroup = 32;
    for (std::size_t from = 0; from < paths.size(); from += kGroup) {
        const std::size_t to = std::min(paths.size(), from + kGroup);
        std::vector<std::string> commands;
        // Servers answer SIZE in binary mode only.
        const bool type = !mlst && !wire.binaryInForce();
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
        if (!wire.exchange(commands, got))
            return false;
        if (got.size() != commands.size()) {
            d.fail("No reply to " + commands.back());
            return false;
        }
        std::size_t at = 0;
        if (type) {
            if (got[0].code == 200)
                wire.noteBinary();
            at = 1;
        }
        for (const std::size_t i : asked) {
            const std::vector<detail::Reply> mine(got.begin() + std::ptrdiff_t(at),
                                                  got.begin() + std::ptrdiff_t(at + per));
            at += per;
            out[i].Known = detail::readStat(mlst, mine, detail::baseName(paths[i]), out[i],
                                            out[i].Error, out[i].Code);
        }
    }
    return true;
}

bool TFtpClient::Impl::OnWire::modifyTimes(const std::vector<std::string>& paths,
                                           const std::vector<std::string>& features,
                                           std::vector<std::int64_t>& times) {
    if (!offers(features, "MDTM")) {
        d.fail("", 0);
        return false;
    }
    // Sent together, a few at a time: one round trip per batch, not per file.
    constexpr std::size_t batch = 32;
    std::vector<std::string> commands;
    std::vector<detail::Reply> got;
    for (std::size_t at = 0; at < paths.size(); at += batch) {
        commands.clear();
        for (std::size_t i = at; i < std::min(paths.size(), at + batch); ++i) {
            if (!detail::checkPath(d, paths[i]))
                return false;
            commands.push_back("MDTM " + paths[i]);
        }
        if (!d.live() || !wire.exchange(commands, got))
            return false;
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i].code == 213)
                times[at + i] = ParseMdtmReply(got[i].last());
    }
    return true;
}

bool TFtpClient::Impl::OnWire::setTime(const std::string& path, const std::tm& utc,
                                       const std::vector<std::string>& features) {
    if (!offers(features, "MFMT"))
        return false;
    char when[64];
    strftime(when, sizeof when, "%Y%m%d%H%M%S", &utc);
    return d.run({"MFMT " + std::string(when) + " " + path}, "");
}

bool TFtpClient::Impl::OnWire::folderExists(const std::string& path, bool& exists) {
    std::string back;
    if (!loginFolder(back))
        return false;
    if (d.run({"CWD " + path, "CWD " + back}, "")) {
        exists = true;
        return true;
    }
    // A refused CWD is an answer; anything else is not.
    if (d.live() && d.errorCode >= 500) {
        d.fail("", 0);
        return true;
    }
    return false;
}

bool TFtpClient::Impl::OnWire::quit() {
    d.sendWaiting();
    const bool ok = wire.quit();
    d.display("Connection closed");
    return ok;
}

} // namespace ftp

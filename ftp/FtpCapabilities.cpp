// What TFtpClient does where a server lacks a command the safe replace
// rests on: a size from MLST or the folder's listing where there is no
// SIZE, and the old file removed first where RNTO will not replace it.
// Each is found once per server and said once.

#include "ftp/FtpClientImpl.h"

#include <strings.h>

namespace ftp {

namespace {

// " type=file;size=12;modify=...; name" (a line of MLST's reply): the size, or -1.
std::int64_t sizeFact(const std::string& line) {
    if (line.empty() || line[0] != ' ')
        return -1;
    const std::size_t space = line.find(' ', 1);
    const std::string facts = line.substr(1, space == std::string::npos ? space : space - 1);
    std::size_t at = 0;
    while (at < facts.size()) {
        std::size_t end = facts.find(';', at);
        if (end == std::string::npos)
            end = facts.size();
        if (strncasecmp(facts.c_str() + at, "size=", 5) == 0) {
            const std::string value = facts.substr(at + 5, end - at - 5);
            if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos)
                return std::strtoll(value.c_str(), nullptr, 10);
        }
        at = end + 1;
    }
    return -1;
}

} // namespace

bool TFtpClient::Impl::sizeWithoutSize(const std::string& path, std::int64_t& size) {
    size = -1;
    Lacks& l = lacking();
    std::vector<std::string> features;
    if (!q.Features(features))
        return false;
    bool mlst = false;
    for (const auto& f : features)
        mlst = mlst || strncasecmp(f.c_str(), "MLST", 4) == 0;
    if (mlst) {
        if (!run({"MLST " + path}, ""))
            return false;
        for (const auto& line : replies)
            if (const std::int64_t n = sizeFact(line); n >= 0)
                size = n;
        if (size >= 0) {
            sayOnce(l.sizeSaid, "This server has no SIZE: what arrived is checked by the size "
                                "MLST gives before it takes its name");
            return true;
        }
    } else {
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        std::vector<TRemoteEntry> entries;
        if (!q.List(folder, entries) && (!live() || errorCode < 500))
            return false;
        for (const auto& e : entries)
            if (e.Name == name && !e.Folder && e.Size >= 0)
                size = e.Size;
        if (size >= 0) {
            sayOnce(l.sizeSaid, "This server has no SIZE or MLST: what arrived is checked by "
                                "the size its folder's listing gives before it takes its name");
            return true;
        }
    }
    sayOnce(l.sizeSaid, "This server tells no file's size (no SIZE, and none in MLST or its "
                        "listing): a file takes its name on the reply to its store alone");
    fail("502 No size for " + path, 502);
    return false;
}

bool TFtpClient::Impl::renameReplacing(const std::string& from, const std::string& to) {
    if (lacking().renameOver) {
        // Known to refuse: the old copy goes first (a missing one is no matter).
        if (!run({"DELE " + to}, "") && !live())
            return false;
        fail("", 0);
        return renameAfterRemoval(from, to);
    }
    if (renameOnce(from, to))
        return true;
    bool fromAccepted = false;
    for (const auto& line : replies)
        fromAccepted = fromAccepted || line.rfind("350", 0) == 0;
    return live() && fromAccepted && errorCode >= 500 && replaceAfterRefusal(from, to);
}

bool TFtpClient::Impl::replaceAfterRefusal(const std::string& from, const std::string& to) {
    // RNTO refused after RNFR took the name: the old file may be in the way.
    const std::string error = this->error;
    const int code = errorCode;
    if (!run({"DELE " + to}, "")) {
        if (live())
            fail(error, code); // nothing in the way: the refusal stands
        return false;
    }
    Lacks& l = lacking();
    l.renameOver = true;
    sayOnce(l.renameSaid, "This server will not rename over an existing file (" + error +
                              "): each file's old copy is removed before the new one takes "
                              "its name, so the replace is not atomic here");
    return renameAfterRemoval(from, to);
}

bool TFtpClient::Impl::renameAfterRemoval(const std::string& from, const std::string& to) {
    if (renameOnce(from, to))
        return true;
    // The new copy is the only one now: kept for the next try, not refused.
    if (live() && errorCode >= 500)
        fail(error + " (the old copy is gone; the new one waits under " + from + ")", 451);
    return false;
}

void TFtpClient::Impl::settleDirect() {
    while (!needDirect.empty()) {
        const Direct d = needDirect.front();
        needDirect.pop_front();
        if (!back->connected()) {
            decided(d.w, false, unusableReason.empty() ? "Not connected" : unusableReason);
            continue;
        }
        fail("", 0);
        if (d.toCheck) {
            std::int64_t held = -1;
            if (!sizeWithoutSize(d.w.from, held)) {
                if (!live() || errorCode != 502) {
                    decided(d.w, false, error, errorCode);
                    continue;
                }
                held = d.w.sent; // no size to be had: said above
            }
            if (held != d.w.sent) {
                decided(d.w, false, "", 0, held);
                continue;
            }
        }
        if (!d.toCheck) {
            fail(d.refusal, d.code);
            if (replaceAfterRefusal(d.w.from, d.w.to))
                decided(d.w, true);
            else
                decided(d.w, false, error, errorCode);
            continue;
        }
        if (renameReplacing(d.w.from, d.w.to))
            decided(d.w, true);
        else
            decided(d.w, false, error, errorCode);
    }
}

} // namespace ftp

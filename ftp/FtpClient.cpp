#include "ftp/FtpClientImpl.h"
#include "ftp/FtpListing.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <cstring>
#include <mutex>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "ftp/FtpSystem.h"

#include <strings.h>

namespace ftp {

namespace {

bool hasLineBreakOrNul(const std::string& s) {
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

} // namespace

namespace detail {

// "213 1234": the size, or -1.
std::int64_t sizeIn(const std::string& reply) {
    char* end = nullptr;
    const long long n = reply.size() > 4 ? std::strtoll(reply.c_str() + 4, &end, 10) : -1;
    return reply.rfind("213 ", 0) == 0 && n >= 0 && end != reply.c_str() + 4 ? n : -1;
}

bool hasControlCharacter(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool checkPath(Session& s, const std::string& path) {
    if (path.empty() || hasControlCharacter(path)) {
        s.refuse(path.empty() ? "No remote name given"
                              : "Remote name contains a control character; not sent");
        return false;
    }
    return true;
}

bool offers(const std::vector<std::string>& features, const std::string& word) {
    for (const auto& f : features)
        if (strncasecmp(f.c_str(), word.c_str(), word.size()) == 0 &&
            (f.size() == word.size() || f[word.size()] == ' '))
            return true;
    return false;
}

} // namespace detail

using detail::checkPath;
using detail::hasControlCharacter;
using detail::offers;
using detail::sizeIn;

std::string PeerTrustAdvice(const TPeerTrust& t) {
    switch (t.Kind) {
    case TPeerTrust::tkNone:
        return {};
    case TPeerTrust::tkCertificate:
        return "The certificate of " + t.Where + " was refused (" + t.Problem + "): subject " +
               t.Subject + ", issued by " + t.Issuer + ", valid " + t.NotBefore + " to " +
               t.NotAfter + ", SHA-256 fingerprint " + t.Fingerprint +
               ". If you have checked that fingerprint with the server's operator, set "
               "TrustedCertificate=" +
               t.Fingerprint + " in the configuration section.";
    case TPeerTrust::tkHostKeyUnknown:
        return "The host key of " + t.Where + " is not known: " + t.HostKeyType + " " +
               t.HostKeyFingerprint +
               ". If you have checked that fingerprint with the server's operator, set "
               "TrustedHostKey=" +
               t.HostKeyFingerprint +
               " in the configuration section, or add the key to known_hosts.";
    case TPeerTrust::tkHostKeyChanged:
        return "WARNING: the host key of " + t.Where + " has changed: it is now " + t.HostKeyType +
               " " + t.HostKeyFingerprint + ", the stored key is " + t.StoredFingerprint +
               ". Someone may be intercepting the connection. Nothing was sent. Ask the "
               "server's operator whether the key was replaced before you change the stored key.";
    case TPeerTrust::tkHostKeyRevoked:
        return "WARNING: the host key of " + t.Where + " (" + t.HostKeyType + " " +
               t.HostKeyFingerprint +
               ") is marked @revoked in known_hosts: it must never be accepted. Nothing was sent. "
               "Ask the server's operator for its current key.";
    }
    return {};
}


TFtpClient::TFtpClient() : d(std::make_unique<Impl>(*this)) {}

TFtpClient::~TFtpClient() {
    d->wire.endHold(); // a held connection still says goodbye
    d->aborted = true;
    d->wire.abort();
    d->teardown();
}

bool TFtpClient::Connect() {
    d->settleWaiting({}, true, "Not renamed: a new connection began first");
    d->fail("", 0);
    d->teardown();
    d->trust = TPeerTrust{};
    d->tls.newConnection();
    {
        std::lock_guard lock(d->net.mutex);
        d->aborted = platform::IsCancelled(CancelToken);
    }
    d->unusableReason = "Not connected";
    if (d->aborted) {
        d->fail("Aborted");
        return false;
    }
    // curl passes these into the command lines unchecked: a line break would
    // let the field add commands of its own.
    if (hasLineBreakOrNul(HostName)) {
        d->fail("Host name contains a line break or NUL character; nothing was sent");
        return false;
    }
    if (hasLineBreakOrNul(UserName)) {
        d->fail("User name contains a line break or NUL character; nothing was sent");
        return false;
    }
    if (hasLineBreakOrNul(PassWord)) {
        d->fail("Password contains a line break or NUL character; nothing was sent");
        return false;
    }
    std::string err;
    if (!detail::parseHost(HostName, Port, d->at, err)) {
        d->fail(err);
        return false;
    }
    if (ConnectionType != ftpDirect) {
        d->fail("Only direct connections are supported");
        return false;
    }
    if (d->at.scheme == detail::Scheme::Sftp && UserName.empty()) {
        d->fail("SFTP needs a user name; nothing was sent");
        return false;
    }
    d->onWire = d->at.scheme != detail::Scheme::Sftp;
    if (d->onWire && d->wire.resume())
        return true;
    if (d->onWire) {
        d->display("Connecting to " + d->at.where);
        d->op = detail::Op::Connect;
        d->entryPath.clear();
        return d->wire.connect();
    }
    if (!d->setup()) {
        d->teardown();
        d->fail("Cannot start the FTP client");
        return false;
    }
    d->display("Connecting to " + d->at.where);
    if (d->at.scheme == detail::Scheme::Sftp)
        d->display("> SSH connect " + d->at.where);
    d->begin(detail::Op::Connect);
    curl_easy_setopt(d->easy, CURLOPT_URL, d->at.baseUrl.c_str());
    curl_easy_setopt(d->easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(d->easy, CURLOPT_UPLOAD, 0L);
    CURLcode rc = d->perform();
    // Once the handle is done curl no longer names the socket; the control
    // connection is the one left open in its cache.
    curl_socket_t active = CURL_SOCKET_BAD;
    if (rc == CURLE_OK && !d->aborted && !d->clock.timedOut) {
        std::lock_guard lock(d->net.mutex);
        if (d->net.open.size() == 1)
            active = d->net.open.front();
    }
    if (active == CURL_SOCKET_BAD) {
        d->explain(rc == CURLE_OK ? CURLE_COULDNT_CONNECT : rc);
        d->settle(false);
        d->teardown();
        d->unusableReason = "Not connected";
        return false;
    }
    {
        std::lock_guard lock(d->net.mutex);
        d->net.control = active;
    }
    if (d->at.scheme == detail::Scheme::Sftp)
        d->display("< authenticated");
    d->usable = true;
    d->connected = true;
    if (!d->probeLeft.empty() && d->at.scheme == detail::Scheme::Sftp &&
        d->resumeRefusedAt == d->at.where) {
        // Left by the try of an append that dropped the connection.
        const std::string probe = std::move(d->probeLeft);
        d->probeLeft.clear();
        Delete(probe);
        d->fail("", 0);
        return d->connected;
    }
    return true;
}

bool TFtpClient::TypeSet() {
    d->fail("", 0);
    if (d->onWire)
        return d->wire.typeSet(Binary);
    if (!d->ready())
        return false;
    // curl sends the type command itself before the next transfer, once per
    // connection; sending it here as well would show it twice.
    curl_easy_setopt(d->easy, CURLOPT_TRANSFERTEXT, Binary ? 0L : 1L);
    return true;
}

namespace {

// Why a resumed SFTP store is not trusted: it lost the bytes before its
// offset. The caller sends the whole file.
std::string sftpNoResume(const std::string& file) {
    return "504 The resumed store of " + file + " lost the bytes before it on this server";
}

// A path as an SFTP quote command takes it: in double quotes, with the
// quote and the backslash escaped.
std::string sftpPath(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

bool TFtpClient::Put() {
    d->fail("", 0);
    d->fileSent = 0;
    d->storedSize = -1;
    // A waiting rename goes with the store itself.
    if (d->onWire ? !d->wire.ready() : !d->ready())
        return false;
    if (HostFileName.empty() || HostFileName.back() == '/') {
        d->refuse("No remote file name given");
        return false;
    }
    // curl refuses control characters in a path only once the store has
    // begun, and then drops the connection: refuse them here, connection intact.
    if (std::any_of(HostFileName.begin(), HostFileName.end(),
                    [](unsigned char c) { return c < 0x20; })) {
        d->refuse("Remote file name contains a control character; not sent");
        return false;
    }
    const bool ownFd = LocalFileDescriptor < 0;
    int fd = LocalFileDescriptor;
    std::int64_t size = 0;
    if (ownFd) {
        // ShareMode: the file is read as it is (see FtpSystem.h).
        if (const int err = sys::OpenUploadFile(LocalFileName, fd, size)) {
            d->refuse("Cannot open " + LocalFileName + ": " +
                      (err == EINVAL ? std::string("not a regular file") : strerror(err)));
            return false;
        }
    } else {
        // The caller's descriptor, opened (and checked) by the caller.
        if (sys::AdoptUploadFile(fd, size) != 0) {
            d->refuse("Cannot open " + LocalFileName + ": not a regular file");
            return false;
        }
    }
    if (ResumeOffset < 0 || ResumeOffset > size) {
        if (ownFd)
            sys::CloseUploadFile(fd);
        d->refuse("Cannot resume " + LocalFileName + " at byte " + std::to_string(ResumeOffset) +
                  " of " + std::to_string(size));
        return false;
    }
    if (d->onWire) {
        if (!d->needDirect.empty()) {
            d->sendWaiting();
            if (!d->wire.ready()) {
                if (ownFd)
                    sys::CloseUploadFile(fd);
                return false;
            }
            d->fail("", 0);
        }
        const std::vector<std::string> ahead = d->waitingCommands();
        std::vector<detail::Reply> aheadReplies;
        bool ok = d->wire.put(fd, size, HostFileName, ResumeOffset, ahead, &aheadReplies);
        if (ownFd)
            sys::CloseUploadFile(fd);
        // None came when nothing was sent (the connection stands); some,
        // when the connection was lost on the way.
        if (!ahead.empty())
            d->settleWaiting(aheadReplies, !d->wire.connected(), d->error);
        // Behind it the next store's passive request: the check costs that
        // store nothing.
        if (ok && AskSizeAfterStore && !d->lacking().size &&
            d->run({"SIZE " + HostFileName}, "", true))
            d->storedSize = sizeIn(d->lastLine);
        else if (ok && AskSizeAfterStore && !d->wire.connected())
            ok = false;
        if (ok)
            d->fail("", 0); // a refused SIZE leaves the size unsaid, as curl's dialogue does
        d->fileSent = ok ? d->wire.bytesStored() : 0;
        d->lastStored = ok ? HostFileName : std::string();
        return ok;
    }
    const bool sftp = d->at.scheme == detail::Scheme::Sftp;
    if (sftp && ResumeOffset > 0 && !d->resumeProven()) {
        if (ownFd)
            sys::CloseUploadFile(fd);
        return false;
    }
    d->fileFd = fd;
    d->fileSize = size;
    d->fileStart = ResumeOffset;
    d->fileSent = ResumeOffset;
    d->readErrno = 0;
    if (!sys::SeekUploadFile(fd, ResumeOffset)) {
        d->fileFd = -1;
        if (ownFd)
            sys::CloseUploadFile(fd);
        d->refuse("Cannot read " + LocalFileName + ": " + strerror(errno));
        return false;
    }

    std::string url = detail::fileUrl(d->at, d->easy, HostFileName);
    d->begin(detail::Op::Put);
    if (sftp)
        d->display((ResumeOffset > 0 ? "> PUT (from byte " + std::to_string(ResumeOffset) + ") "
                                     : std::string("> PUT ")) +
                   HostFileName);
    curl_easy_setopt(d->easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(d->easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(d->easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(d->easy, CURLOPT_INFILESIZE_LARGE, d->fileSize);
    curl_easy_setopt(d->easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(ResumeOffset));
    // Asked on the same exchange: no second round through curl for it.
    curl_slist* after = nullptr;
    d->storedSize = -1;
    if (AskSizeAfterStore && !sftp)
        after = curl_slist_append(after, ("*SIZE " + HostFileName).c_str());
    curl_easy_setopt(d->easy, CURLOPT_POSTQUOTE, after);
    CURLcode rc = d->perform();
    curl_easy_setopt(d->easy, CURLOPT_POSTQUOTE, nullptr);
    curl_slist_free_all(after);
    curl_easy_setopt(d->easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(d->easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
    if (after && rc == CURLE_OK && d->lastLine.rfind("213 ", 0) == 0) {
        char* end = nullptr;
        const long long n = std::strtoll(d->lastLine.c_str() + 4, &end, 10);
        if (end != d->lastLine.c_str() + 4 && n >= 0)
            d->storedSize = n;
    }
    d->fileFd = -1;
    bool ok = rc == CURLE_OK && !d->aborted && !d->clock.timedOut && !d->reconnectRefused &&
              d->fileSent == d->fileSize;
    // The try on a file of our own said the server keeps what it appends to;
    // the file itself is checked all the same.
    bool resumeLost = false;
    if (ok && sftp && ResumeOffset > 0 &&
        !detail::SftpResumeKept(*d, HostFileName, fd, ResumeOffset, resumeLost)) {
        ok = false;
        resumeLost = true;
    }
    if (ownFd)
        sys::CloseUploadFile(fd);
    if (resumeLost) {
        d->resumeRefusedAt = d->at.where;
        d->resumeSafeAt.clear();
        if (d->Session::ready()) {
            d->fail(sftpNoResume(HostFileName), 504);
            d->settle(true);
            d->fileSent = 0;
            return false;
        }
    }
    if (ok)
        d->binarySet = d->binarySet || Binary;
    if (!ok) {
        if (d->readErrno && !d->aborted && !d->clock.timedOut)
            d->fail("Cannot read " + LocalFileName + ": " + strerror(d->readErrno));
        else
            d->explain(rc == CURLE_OK ? CURLE_PARTIAL_FILE : rc);
        // In step only after a refusal read as the reply to its command (and a
        // store command's own final reply). A data connection that failed,
        // was refused or cut may leave replies unread that would answer the
        // next commands: "522 SSL handshake failed" taken as another file's.
        const bool inStep = d->errorCode >= 400 && (!d->storeSent || d->storeAnswered);
        if (!sftp && !inStep && d->connected && !d->aborted && !d->clock.timedOut &&
            !d->controlLost) {
            d->outOfStep = true;
            d->display("Connection closed: the failed store may still have a reply coming, "
                       "which the next command would take for its own");
            d->teardown();
            d->unusableReason = "Not connected (closed after a failed store)";
        }
    } else if (sftp) {
        d->display("< OK");
    }
    d->settle(ok);
    if (!ok)
        d->fileSent = 0;
    d->lastStored = ok ? HostFileName : std::string();
    return ok;
}

std::int64_t TFtpClient::BytesStored() const {
    return d->fileSent;
}

std::int64_t TFtpClient::StoredSize() const {
    return d->storedSize;
}

bool TFtpClient::ClosedOutOfStep() const {
    return d->outOfStep;
}

// Commands on the open connection, one at a time, stopping at the first
// the server refuses; its reply is the failure's text and code. Each goes
// as curl's "*" command, since curl drops the connection after a refused
// one. SFTP commands are shown as the dialogue shows a store.
static bool runCommands(detail::Session& s, const std::vector<std::string>& commands,
                        const std::string& shown) {
    const bool sftp = s.at.scheme == detail::Scheme::Sftp;
    for (const std::string& command : commands) {
        s.begin(detail::Op::Command);
        if (sftp)
            s.display("> " + shown);
        CURLcode rc = s.quote({sftp ? command : "*" + command});
        bool ok = rc == CURLE_OK && !s.aborted && !s.clock.timedOut && !s.reconnectRefused &&
                  !s.controlLost;
        if (ok && !sftp && (s.lastCode == 0 || s.lastCode >= 400)) {
            s.fail(s.lastCode ? s.lastLine : "No reply to " + command, s.lastCode);
            s.settle(true);
            return false;
        }
        if (!ok) {
            if (sftp && rc == CURLE_QUOTE_ERROR && !s.controlLost) {
                std::string why = s.errbuf[0] ? std::string(s.errbuf) : "refused";
                s.display("< " + why);
                s.fail("550 " + shown + ": " + why, 550);
            } else {
                s.explain(rc);
            }
        } else if (sftp) {
            s.display("< OK");
        }
        s.settle(ok);
        if (!ok)
            return false;
    }
    return true;
}

bool TFtpClient::Impl::run(const std::vector<std::string>& commands, const std::string& shown,
                           bool passiveBehind) {
    if (!onWire)
        return runCommands(*this, commands, shown);
    std::vector<detail::Reply> got;
    if (!wire.exchange(commands, got, passiveBehind))
        return false;
    replies.clear();
    for (const detail::Reply& r : got)
        replies.insert(replies.end(), r.lines.begin(), r.lines.end());
    lastLine = got.empty() ? std::string() : got.back().last();
    lastCode = got.empty() ? 0 : got.back().code;
    for (const detail::Reply& r : got) {
        if (r.code >= 400 || r.code < 200) {
            fail(r.last(), r.code);
            return false;
        }
    }
    return true;
}

// 257 "/home/user" is the current directory ("" inside stands for ").
bool TFtpClient::Impl::loginFolder(std::string& folder) {
    if (entryPath.empty()) {
        if (!run({"PWD"}, ""))
            return false;
        const std::size_t open = lastLine.find('"');
        const std::size_t close = lastLine.rfind('"');
        if (lastCode != 257 || open == std::string::npos || close <= open + 1) {
            fail("No folder in the reply to PWD: " + lastLine);
            return false;
        }
        for (std::size_t i = open + 1; i < close; ++i) {
            entryPath += lastLine[i];
            if (lastLine[i] == '"' && i + 1 < close && lastLine[i + 1] == '"')
                ++i;
        }
    }
    folder = entryPath;
    return true;
}


bool TFtpClient::Size(const std::string& path, std::int64_t& size) {
    d->fail("", 0);
    size = -1;
    if (!d->live() || !checkPath(*d, path))
        return false;
    if (d->at.scheme == detail::Scheme::Sftp)
        // A file just stored empty cannot have lost bytes: no listing to tell
        // its size of 0 from none.
        return detail::SftpStat(*d, path, size, path == d->lastStored && d->fileSent == 0);
    std::vector<std::string> commands;
    // Servers answer SIZE in binary mode only (and count bytes so).
    if (d->onWire ? !d->wire.binaryInForce() : !d->binarySet)
        commands.push_back("TYPE I");
    if (d->lacking().size)
        return d->sizeWithoutSize(path, size);
    commands.push_back("SIZE " + path);
    if (!d->run(commands, "SIZE " + path)) {
        const int code = d->errorCode;
        if (!d->live() || (code != 500 && code != 502 && code != 504))
            return false;
        d->lacking().size = true;
        return d->sizeWithoutSize(path, size);
    }
    d->binarySet = true;
    if (d->onWire)
        d->wire.noteBinary();
    const std::string& reply = d->lastLine;
    char* end = nullptr;
    const long long n = reply.size() > 4 ? std::strtoll(reply.c_str() + 4, &end, 10) : -1;
    if (reply.rfind("213 ", 0) != 0 || n < 0 || end == reply.c_str() + 4) {
        d->fail("No size in the reply to SIZE " + path + ": " + reply);
        return false;
    }
    size = n;
    return true;
}

bool TFtpClient::Impl::sftpRenameAfterRemoval(const std::string& rename, const std::string& from,
                                              const std::string& to) {
    if (run({rename}, "RENAME " + from + " " + to))
        return true;
    if (live() && errorCode >= 500)
        fail(error + " (the old copy is gone; the new one waits under " + from + ")", 451);
    return false;
}

bool TFtpClient::Rename(const std::string& from, const std::string& to) {
    d->fail("", 0);
    if (!d->live() || !checkPath(*d, from) || !checkPath(*d, to))
        return false;
    if (d->at.scheme != detail::Scheme::Sftp)
        return d->renameReplacing(from, to);
    const std::string rename = "rename " + sftpPath(from) + " " + sftpPath(to);
    if (d->lacking().renameOver) {
        // Known to refuse: the old copy goes first (a missing one is no matter).
        if (!d->run({"rm " + sftpPath(to)}, "RM " + to) && !d->live())
            return false;
        d->fail("", 0);
        return d->sftpRenameAfterRemoval(rename, from, to);
    }
    if (d->run({rename}, "RENAME " + from + " " + to))
        return true;
    if (!d->live())
        return false;
    // SFTP version 3 renames only to a free name; libssh2 offers no atomic
    // replace. The name goes first, then the file takes it.
    const std::string error = d->error;
    const int code = d->errorCode;
    if (!d->run({"rm " + sftpPath(to)}, "RM " + to)) {
        // Nothing to replace: the rename failed for its own reason.
        if (d->live())
            d->fail(error, code);
        return false;
    }
    d->lacking().renameOver = true;
    d->sayOnce(d->lacking().renameSaid,
               "This server cannot rename over an existing file: each file's old copy is "
               "removed before the new one takes its name, so the replace is not atomic here");
    return d->sftpRenameAfterRemoval(rename, from, to);
}

bool TFtpClient::Impl::resumeProven() {
    if (resumeSafeAt == at.where)
        return true;
    const std::string& file = q.HostFileName;
    if (resumeRefusedAt != at.where) {
        const std::size_t slash = file.rfind('/');
        const std::string probe = (slash == std::string::npos ? "" : file.substr(0, slash + 1)) +
                                  ".wendlemoor-append-check.wendlemoor-part";
        bool failed = false;
        if (detail::SftpAppendKeeps(*this, probe, failed)) {
            resumeSafeAt = at.where;
            return true;
        }
        resumeRefusedAt = at.where;
        if (!Session::ready()) {
            probeLeft = probe; // removed once connected again
            return false;      // the try dropped the connection: said as such
        }
        if (failed) {
            fail("504 The try of an append could not be made: " + file + " is not resumed", 504);
            return false;
        }
    }
    fail("504 This server does not keep a file's bytes when it is opened to append (tried on a "
         "file of our own): " + file + " is not resumed",
         504);
    return false;
}

bool TFtpClient::Impl::renameOnce(const std::string& from, const std::string& to) {
    if (onWire)
        return run({"RNFR " + from, "RNTO " + to}, "");
    // Both on one exchange; RNTO after a refused RNFR is refused in turn.
    begin(detail::Op::Command);
    CURLcode rc = quote({"*RNFR " + from, "*RNTO " + to});
    bool ok = rc == CURLE_OK && !aborted && !clock.timedOut && !reconnectRefused && !controlLost;
    if (!ok) {
        explain(rc);
    } else {
        for (const std::string& reply : replies) {
            const int code = reply.size() > 3 && reply[3] == ' ' ? std::atoi(reply.c_str()) : 0;
            if (code >= 400) {
                fail(reply, code);
                ok = false;
                break;
            }
        }
        if (ok && lastCode != 250 && (lastCode < 200 || lastCode >= 300)) {
            fail(lastCode ? lastLine : "No reply to RNTO " + to, lastCode);
            ok = false;
        }
    }
    settle(true);
    return ok && connected;
}

bool TFtpClient::Delete(const std::string& path) {
    d->fail("", 0);
    if (!d->live() || !checkPath(*d, path))
        return false;
    if (d->at.scheme == detail::Scheme::Sftp)
        return d->run({"rm " + sftpPath(path)}, "RM " + path);
    return d->run({"DELE " + path}, "");
}

bool TFtpClient::MakeFolder(const std::string& path) {
    d->fail("", 0);
    if (!d->live() || !checkPath(*d, path))
        return false;
    if (d->at.scheme == detail::Scheme::Sftp)
        return d->run({"mkdir " + sftpPath(path)}, "MKDIR " + path);
    return d->run({"MKD " + path}, "");
}

bool TFtpClient::Features(std::vector<std::string>& features) {
    d->fail("", 0);
    features.clear();
    if (!d->live())
        return false;
    if (d->at.scheme == detail::Scheme::Sftp)
        return true;
    if (!d->featuresAsked) {
        if (!d->run({"FEAT"}, "")) {
            if (!d->live())
                return false;
            d->fail("", 0); // no FEAT: nothing offered
        } else {
            for (const std::string& line : d->replies) {
                if (line.size() < 2 || line[0] != ' ')
                    continue; // the frame: "211-Features:", "211 End"
                std::string f = line.substr(1);
                while (!f.empty() && f.back() == ' ')
                    f.pop_back();
                d->features.push_back(f);
            }
        }
        d->featuresAsked = true;
    }
    features = d->features;
    return true;
}


bool TFtpClient::SetTime(const std::string& path, std::int64_t utcSeconds) {
    std::vector<std::string> features;
    if (!Features(features) || !checkPath(*d, path))
        return false;
    const time_t t = time_t(utcSeconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char when[64];
    if (d->at.scheme == detail::Scheme::Sftp) {
        strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return d->run({"mtime \"" + std::string(when) + "\" " + sftpPath(path)},
                      "MTIME " + std::string(when) + " " + path);
    }
    if (!offers(features, "MFMT"))
        return false;
    strftime(when, sizeof when, "%Y%m%d%H%M%S", &tm);
    return d->run({"MFMT " + std::string(when) + " " + path}, "");
}

bool TFtpClient::FolderExists(const std::string& path, bool& exists) {
    d->fail("", 0);
    exists = false;
    if (!d->live() || !checkPath(*d, path))
        return false;
    if (d->at.scheme == detail::Scheme::Sftp) {
        // A listing that fails ends curl's SSH connection; a store into a
        // missing folder says so itself (no such file).
        d->fail("Not asked over SFTP");
        return false;
    }
    std::string back;
    if (d->onWire) {
        if (!d->loginFolder(back))
            return false;
    } else {
        char* entry = nullptr;
        curl_easy_getinfo(d->easy, CURLINFO_FTP_ENTRY_PATH, &entry);
        back = entry ? entry : "/";
    }
    if (d->run({"CWD " + path, "CWD " + back}, "")) {
        exists = true;
        return true;
    }
    // A refused CWD is an answer; anything else is not.
    if (d->live() && d->errorCode >= 500) {
        d->fail("", 0);
        return true;
    }
    return false;
}

bool TFtpClient::Quit() {
    d->fail("", 0);
    if (d->onWire) {
        d->sendWaiting();
        const bool ok = d->wire.quit();
        d->display("Connection closed");
        return ok;
    }
    if (!d->ready()) {
        d->teardown();
        return false;
    }
    d->begin(detail::Op::Quit);
    const bool sftp = d->at.scheme == detail::Scheme::Sftp;
    if (sftp)
        d->display("> SSH disconnect");
    curl_easy_setopt(d->easy, CURLOPT_URL, d->at.baseUrl.c_str());
    curl_easy_setopt(d->easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(d->easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(d->easy, CURLOPT_FORBID_REUSE, 1L);
    CURLcode rc = d->perform();
    bool ok = rc == CURLE_OK && !d->aborted && !d->clock.timedOut && !d->reconnectRefused &&
              (sftp || (d->quitReply >= 200 && d->quitReply < 300));
    if (!ok) {
        if (rc == CURLE_OK && !d->aborted && !d->clock.timedOut && !d->reconnectRefused && !sftp) {
            d->fail(d->quitSent ? (d->quitReply ? d->lastLine : "No reply to QUIT")
                                : "QUIT was not sent",
                    d->quitReply >= 400 ? d->quitReply : 0);
        } else {
            d->explain(rc);
        }
    }
    d->settle(ok);
    d->teardown();
    d->display("Connection closed");
    d->unusableReason = "Not connected";
    return ok;
}

void TFtpClient::Hold() {
    d->fail("", 0);
    if (!d->onWire) {
        Quit();
        return;
    }
    d->sendWaiting();
    d->wire.hold(KeepAliveEvery, HoldFor);
}

void TFtpClient::Release() {
    d->wire.release();
}

void TFtpClient::Abort() {
    d->aborted = true;
    d->connected = false;
    d->net.shutdownAll();
    d->wire.abort();
}

bool TFtpClient::Connected() const {
    return d->connected || d->wire.connected();
}

bool TFtpClient::DataConnectionFailed() const {
    return d->onWire && d->wire.dataFailed();
}

bool TFtpClient::SendsOneAtATime() const {
    return d->onWire && d->wire.oneAtATime();
}

std::string TFtpClient::ErrorMessage() const {
    return d->error;
}

int TFtpClient::LastResponseCode() const {
    return d->errorCode;
}

bool TFtpClient::RefusedBeforeSending() const {
    return d->localRefusal;
}
const TPeerTrust& TFtpClient::PeerTrust() const {
    return d->trust;
}

TFailure TFtpClient::Failure() const {
    return d->failure;
}

} // namespace ftp

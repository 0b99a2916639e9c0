// TFtpClient's sftp:// operations, on curl (FtpSession.h): one SSH
// connection, each operation a transfer or a quote command of its own.

#include "ftp/FtpClientImpl.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "ftp/FtpSystem.h"

namespace ftp {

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

struct TFtpClient::Impl::OnSftp final : Backend {
    explicit OnSftp(Impl& impl) : d(impl) {}

    bool connect() override;
    bool ready() override { return d.Session::ready(); }
    bool connected() const override { return d.connected; }
    bool typeSet(bool binary) override;
    bool put(int fd, std::int64_t size) override;
    bool run(const std::vector<std::string>& commands, const std::string& shown,
             bool passiveBehind) override;
    bool size(const std::string& path, std::int64_t& size) override {
        // A file just stored empty cannot have lost bytes: no listing to tell
        // its size of 0 from none.
        return detail::SftpStat(d, path, size, path == d.lastStored && d.fileSent == 0);
    }
    bool rename(const std::string& from, const std::string& to) override;
    bool remove(const std::string& path) override {
        return d.run({"rm " + sftpPath(path)}, "RM " + path);
    }
    bool makeFolder(const std::string& path) override {
        return d.run({"mkdir " + sftpPath(path)}, "MKDIR " + path);
    }
    bool features() override { return true; } // none
    bool list(const std::string& dir, const std::vector<std::string>& features,
              std::vector<TRemoteEntry>& entries) override;
    bool statAll(const std::vector<std::string>& paths, const std::vector<std::string>&,
                 std::vector<TStat>& out) override {
        return detail::statByListing(d.q, paths, out);
    }
    bool modifyTimes(const std::vector<std::string>&, const std::vector<std::string>&,
                     std::vector<std::int64_t>&) override {
        d.fail("", 0);
        return false;
    }
    bool setTime(const std::string& path, const std::tm& utc,
                 const std::vector<std::string>& features) override;
    bool folderExists(const std::string&, bool&) override {
        // A listing that fails ends curl's SSH connection; a store into a
        // missing folder says so itself (no such file).
        d.fail("Not asked over SFTP");
        return false;
    }
    bool quit() override;
    void hold() override { d.q.Quit(); } // nothing to hold on SSH
    bool canWait() const override { return false; }
    bool dataFailed() const override { return false; }
    bool oneAtATime() const override { return false; }

private:
    // Before the first SFTP resume to a server: whether it keeps a file's
    // bytes when the file is opened to append, tried once on a file of our
    // own. False with the failure set (504 when the server does not).
    bool resumeProven();
    // The store itself; curl's result.
    CURLcode store();
    // What the store's result makes of the Put().
    bool stored(CURLcode rc, int fd);
    // The rename once the old copy is gone; failing, it says the new copy
    // waits under its temporary name (451: tried again, not given up).
    bool renameAfterRemoval(const std::string& rename, const std::string& from,
                            const std::string& to);

    Impl& d;
    // The server ("host:port") whose SFTP resume lost what the file held:
    // it gets whole stores from then on.
    std::string resumeRefusedAt, resumeSafeAt;
    std::string probeLeft; // the file of that try, when the connection went first
};

std::unique_ptr<TFtpClient::Impl::Backend> TFtpClient::Impl::makeOnSftp(Impl& d) {
    return std::make_unique<OnSftp>(d);
}

bool TFtpClient::Impl::OnSftp::connect() {
    if (!d.setup()) {
        d.teardown();
        d.fail("Cannot start the FTP client");
        return false;
    }
    d.display("Connecting to " + d.at.where);
    d.display("> SSH connect " + d.at.where);
    d.begin(detail::Op::Connect);
    curl_easy_setopt(d.easy, CURLOPT_URL, d.at.baseUrl.c_str());
    curl_easy_setopt(d.easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(d.easy, CURLOPT_UPLOAD, 0L);
    CURLcode rc = d.perform();
    // Once the handle is done curl no longer names the socket; the
    // connection is the one left open in its cache.
    curl_socket_t active = CURL_SOCKET_BAD;
    if (rc == CURLE_OK && !d.aborted && !d.clock.timedOut) {
        std::lock_guard lock(d.net.mutex);
        if (d.net.open.size() == 1)
            active = d.net.open.front();
    }
    if (active == CURL_SOCKET_BAD) {
        d.explain(rc == CURLE_OK ? CURLE_COULDNT_CONNECT : rc);
        d.settle(false);
        d.teardown();
        d.unusableReason = "Not connected";
        return false;
    }
    {
        std::lock_guard lock(d.net.mutex);
        d.net.control = active;
    }
    d.display("< authenticated");
    d.usable = true;
    d.connected = true;
    if (!probeLeft.empty() && resumeRefusedAt == d.at.where) {
        // Left by the try of an append that dropped the connection.
        const std::string probe = std::move(probeLeft);
        probeLeft.clear();
        d.q.Delete(probe);
        d.fail("", 0);
        return d.connected;
    }
    return true;
}

bool TFtpClient::Impl::OnSftp::typeSet(bool binary) {
    if (!d.ready())
        return false;
    curl_easy_setopt(d.easy, CURLOPT_TRANSFERTEXT, binary ? 0L : 1L);
    return true;
}

bool TFtpClient::Impl::OnSftp::put(int fd, std::int64_t size) {
    const TFtpClient& q = d.q;
    if (q.ResumeOffset > 0 && !resumeProven())
        return false;
    d.fileFd = fd;
    d.fileSize = size;
    d.fileStart = q.ResumeOffset;
    d.fileSent = q.ResumeOffset;
    d.readErrno = 0;
    if (!sys::SeekUploadFile(fd, q.ResumeOffset)) {
        d.fileFd = -1;
        d.refuse("Cannot read " + q.LocalFileName + ": " + strerror(errno));
        return false;
    }
    const CURLcode rc = store();
    d.fileFd = -1;
    return stored(rc, fd);
}

CURLcode TFtpClient::Impl::OnSftp::store() {
    const TFtpClient& q = d.q;
    const std::string url = detail::fileUrl(d.at, d.easy, q.HostFileName);
    d.begin(detail::Op::Put);
    d.display((q.ResumeOffset > 0 ? "> PUT (from byte " + std::to_string(q.ResumeOffset) + ") "
                                  : std::string("> PUT ")) +
              q.HostFileName);
    curl_easy_setopt(d.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(d.easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(d.easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(d.easy, CURLOPT_INFILESIZE_LARGE, d.fileSize);
    curl_easy_setopt(d.easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(q.ResumeOffset));
    const CURLcode rc = d.perform();
    curl_easy_setopt(d.easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(d.easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
    return rc;
}

bool TFtpClient::Impl::OnSftp::stored(CURLcode rc, int fd) {
    const TFtpClient& q = d.q;
    bool ok = rc == CURLE_OK && !d.aborted && !d.clock.timedOut && !d.reconnectRefused &&
              d.fileSent == d.fileSize;
    // The try on a file of our own said the server keeps what it appends to;
    // the file itself is checked all the same.
    bool resumeLost = false;
    if (ok && q.ResumeOffset > 0 &&
        !detail::SftpResumeKept(d, q.HostFileName, fd, q.ResumeOffset, resumeLost)) {
        ok = false;
        resumeLost = true;
    }
    if (resumeLost) {
        resumeRefusedAt = d.at.where;
        resumeSafeAt.clear();
        if (d.Session::ready()) {
            d.fail(sftpNoResume(q.HostFileName), 504);
            d.settle(true);
            d.fileSent = 0;
            return false;
        }
    }
    if (!ok) {
        if (d.readErrno && !d.aborted && !d.clock.timedOut)
            d.fail("Cannot read " + q.LocalFileName + ": " + strerror(d.readErrno));
        else
            d.explain(rc == CURLE_OK ? CURLE_PARTIAL_FILE : rc);
    } else {
        d.display("< OK");
    }
    d.settle(ok);
    if (!ok)
        d.fileSent = 0;
    d.lastStored = ok ? q.HostFileName : std::string();
    return ok;
}

bool TFtpClient::Impl::OnSftp::resumeProven() {
    if (resumeSafeAt == d.at.where)
        return true;
    const std::string& file = d.q.HostFileName;
    if (resumeRefusedAt != d.at.where) {
        const std::size_t slash = file.rfind('/');
        const std::string probe = (slash == std::string::npos ? "" : file.substr(0, slash + 1)) +
                                  ".wendlemoor-append-check.wendlemoor-part";
        bool failed = false;
        if (detail::SftpAppendKeeps(d, probe, failed)) {
            resumeSafeAt = d.at.where;
            return true;
        }
        resumeRefusedAt = d.at.where;
        if (!d.Session::ready()) {
            probeLeft = probe; // removed once connected again
            return false;      // the try dropped the connection: said as such
        }
        if (failed) {
            d.fail("504 The try of an append could not be made: " + file + " is not resumed", 504);
            return false;
        }
    }
    d.fail("504 This server does not keep a file's bytes when it is opened to append (tried on "
           "a file of our own): " +
               file + " is not resumed",
           504);
    return false;
}

// Commands on the open connection, one at a time, stopping at the first
// the server refuses. Each is shown as the dialogue shows a store.
bool TFtpClient::Impl::OnSftp::run(const std::vector<std::string>& commands,
                                   const std::string& shown, bool) {
    for (const std::string& command : commands) {
        d.begin(detail::Op::Command);
        d.display("> " + shown);
        CURLcode rc = d.quote({command});
        const bool ok = rc == CURLE_OK && !d.aborted && !d.clock.timedOut && !d.reconnectRefused &&
                        !d.controlLost;
        if (!ok) {
            if (rc == CURLE_QUOTE_ERROR && !d.controlLost) {
                std::string why = d.errbuf[0] ? std::string(d.errbuf) : "refused";
                d.display("< " + why);
                d.fail("550 " + shown + ": " + why, 550);
            } else {
                d.explain(rc);
            }
        } else {
            d.display("< OK");
        }
        d.settle(ok);
        if (!ok)
            return false;
    }
    return true;
}

bool TFtpClient::Impl::OnSftp::renameAfterRemoval(const std::string& rename,
                                                  const std::string& from, const std::string& to) {
    if (d.run({rename}, "RENAME " + from + " " + to))
        return true;
    if (d.live() && d.errorCode >= 500)
        d.fail(d.error + " (the old copy is gone; the new one waits under " + from + ")", 451);
    return false;
}

bool TFtpClient::Impl::OnSftp::rename(const std::string& from, const std::string& to) {
    const std::string rename = "rename " + sftpPath(from) + " " + sftpPath(to);
    if (d.lacking().renameOver) {
        // Known to refuse: the old copy goes first (a missing one is no matter).
        if (!d.run({"rm " + sftpPath(to)}, "RM " + to) && !d.live())
            return false;
        d.fail("", 0);
        return renameAfterRemoval(rename, from, to);
    }
    if (d.run({rename}, "RENAME " + from + " " + to))
        return true;
    if (!d.live())
        return false;
    // SFTP version 3 renames only to a free name; libssh2 offers no atomic
    // replace. The name goes first, then the file takes it.
    const std::string error = d.error;
    const int code = d.errorCode;
    if (!d.run({"rm " + sftpPath(to)}, "RM " + to)) {
        // Nothing to replace: the rename failed for its own reason.
        if (d.live())
            d.fail(error, code);
        return false;
    }
    d.lacking().renameOver = true;
    d.sayOnce(d.lacking().renameSaid,
              "This server cannot rename over an existing file: each file's old copy is "
              "removed before the new one takes its name, so the replace is not atomic here");
    return renameAfterRemoval(rename, from, to);
}

bool TFtpClient::Impl::OnSftp::list(const std::string& dir, const std::vector<std::string>&,
                                    std::vector<TRemoteEntry>& entries) {
    const std::string url = detail::fileUrl(d.at, d.easy, dir);
    d.begin(detail::Op::Fetch);
    d.display("> LIST " + dir);
    d.fetchLimit = std::size_t(1) << 30;
    d.fetchCut = false;
    curl_easy_setopt(d.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(d.easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(d.easy, CURLOPT_UPLOAD, 0L);
    const CURLcode rc = d.perform();
    bool ok =
        rc == CURLE_OK && !d.aborted && !d.clock.timedOut && !d.reconnectRefused && !d.fetchCut;
    if (ok) {
        ok = d.takeListing(dir, false, entries);
        d.display("< " + std::to_string(entries.size()) + " entries");
    } else {
        d.explain(rc);
    }
    d.settle(ok);
    return ok;
}

bool TFtpClient::Impl::OnSftp::setTime(const std::string& path, const std::tm& utc,
                                       const std::vector<std::string>&) {
    char when[64];
    strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return d.run({"mtime \"" + std::string(when) + "\" " + sftpPath(path)},
                 "MTIME " + std::string(when) + " " + path);
}

bool TFtpClient::Impl::OnSftp::quit() {
    if (!d.ready()) {
        d.teardown();
        return false;
    }
    d.begin(detail::Op::Quit);
    d.display("> SSH disconnect");
    curl_easy_setopt(d.easy, CURLOPT_URL, d.at.baseUrl.c_str());
    curl_easy_setopt(d.easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(d.easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(d.easy, CURLOPT_FORBID_REUSE, 1L);
    CURLcode rc = d.perform();
    const bool ok = rc == CURLE_OK && !d.aborted && !d.clock.timedOut && !d.reconnectRefused;
    if (!ok)
        d.explain(rc);
    d.settle(ok);
    d.teardown();
    d.display("Connection closed");
    d.unusableReason = "Not connected";
    return ok;
}

} // namespace ftp

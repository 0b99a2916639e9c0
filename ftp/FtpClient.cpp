#include "ftp/FtpClient.h"

#include "ftp/FtpSession.h"
#ifndef _WIN32
#include "ftp/FtpWire.h"
#else
namespace ftp::detail {
// Windows keeps curl's dialogue for FTP until ours runs on Winsock: a wire
// that is never used.
struct Wire {
    Wire(Connection&, Tls&) {}
    bool resume() { return false; }
    bool connect() { return false; }
    bool typeSet(bool) { return false; }
    bool ready() { return false; }
    bool put(int, std::int64_t, const std::string&) { return false; }
    bool quit() { return false; }
    void hold(std::chrono::milliseconds, std::chrono::milliseconds) {}
    void release() {}
    void endHold() {}
    void abort() {}
    bool connected() const { return false; }
    bool dataFailed() const { return false; }
};
} // namespace ftp::detail
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "ftp/FtpSystem.h"

namespace ftp {

namespace {

bool hasLineBreakOrNul(const std::string& s) {
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

} // namespace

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

// The parts behind the face: FTP and FTP over TLS on our own dialogue
// (FtpWire.h), SFTP on curl (FtpSession.h); TLS checks and the connection
// struct are shared.
struct TFtpClient::Impl : detail::Session {
    explicit Impl(TFtpClient& owner) : Session(owner), wire(*this, tls) {}
    detail::Wire wire;
    bool onWire = false; // the scheme of the last Connect(); calling thread
};

TFtpClient::TFtpClient() : d(std::make_unique<Impl>(*this)) {}

TFtpClient::~TFtpClient() {
    d->wire.endHold(); // a held connection still says goodbye
    d->aborted = true;
    d->wire.abort();
    d->teardown();
}

bool TFtpClient::Connect() {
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
#ifdef _WIN32
    d->onWire = false;
#else
    d->onWire = d->at.scheme != detail::Scheme::Sftp;
#endif
    if (d->onWire && d->wire.resume())
        return true;
    if (d->onWire) {
        d->display("Connecting to " + d->at.where);
        d->op = detail::Op::Connect;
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

bool TFtpClient::Put() {
    d->fail("", 0);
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
    // ShareMode: the file is read as it is (see FtpSystem.h).
    int fd = -1;
    std::int64_t size = 0;
    if (const int err = sys::OpenUploadFile(LocalFileName, fd, size)) {
        d->refuse("Cannot open " + LocalFileName + ": " +
                  (err == EINVAL ? std::string("not a regular file") : strerror(err)));
        return false;
    }
    if (d->onWire) {
        const bool ok = d->wire.put(fd, size, HostFileName);
        sys::CloseUploadFile(fd);
        return ok;
    }
    d->fileFd = fd;
    d->fileSize = size;
    d->fileSent = 0;
    d->readErrno = 0;

    std::string url = detail::fileUrl(d->at, d->easy, HostFileName);
    d->begin(detail::Op::Put);
    if (d->at.scheme == detail::Scheme::Sftp)
        d->display("> PUT " + HostFileName);
    curl_easy_setopt(d->easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(d->easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(d->easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(d->easy, CURLOPT_INFILESIZE_LARGE, d->fileSize);
    CURLcode rc = d->perform();
    curl_easy_setopt(d->easy, CURLOPT_UPLOAD, 0L);
    sys::CloseUploadFile(fd);
    d->fileFd = -1;
    bool ok = rc == CURLE_OK && !d->aborted && !d->clock.timedOut && !d->reconnectRefused &&
              d->fileSent == d->fileSize;
    if (!ok) {
        if (d->readErrno && !d->aborted && !d->clock.timedOut)
            d->fail("Cannot read " + LocalFileName + ": " + strerror(d->readErrno));
        else
            d->explain(rc == CURLE_OK ? CURLE_PARTIAL_FILE : rc);
    } else if (d->at.scheme == detail::Scheme::Sftp) {
        d->display("< OK");
    }
    d->settle(ok);
    return ok;
}

bool TFtpClient::Quit() {
    d->fail("", 0);
    if (d->onWire) {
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

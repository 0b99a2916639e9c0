// TFtpClient's face: the settings checked, what every scheme shares, and
// each operation handed to the back end its scheme chose at Connect().

#include "ftp/FtpClientImpl.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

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

TFtpClient::Impl::Impl(TFtpClient& owner)
    : Session(owner), wire(*this, tls), ftpBack(makeOnWire(*this)), sftpBack(makeOnSftp(*this)),
      back(sftpBack.get()) {}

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
    // Every operation after this runs on the scheme's own back end.
    d->back = d->at.scheme == detail::Scheme::Sftp ? d->sftpBack.get() : d->ftpBack.get();
    return d->back->connect();
}

bool TFtpClient::TypeSet() {
    d->fail("", 0);
    return d->back->typeSet(Binary);
}

bool TFtpClient::Put() {
    d->fail("", 0);
    d->fileSent = 0;
    d->storedSize = -1;
    // A waiting rename goes with the store itself.
    if (!d->back->ready())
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
    bool ok = false;
    if (ResumeOffset < 0 || ResumeOffset > size)
        d->refuse("Cannot resume " + LocalFileName + " at byte " + std::to_string(ResumeOffset) +
                  " of " + std::to_string(size));
    else
        ok = d->back->put(fd, size);
    if (ownFd)
        sys::CloseUploadFile(fd);
    return ok;
}

std::int64_t TFtpClient::BytesStored() const {
    return d->fileSent;
}

std::int64_t TFtpClient::StoredSize() const {
    return d->storedSize;
}

bool TFtpClient::Size(const std::string& path, std::int64_t& size) {
    d->fail("", 0);
    size = -1;
    if (!d->live() || !checkPath(*d, path))
        return false;
    return d->back->size(path, size);
}

bool TFtpClient::Rename(const std::string& from, const std::string& to) {
    d->fail("", 0);
    if (!d->live() || !checkPath(*d, from) || !checkPath(*d, to))
        return false;
    return d->back->rename(from, to);
}

bool TFtpClient::Delete(const std::string& path) {
    d->fail("", 0);
    if (!d->live() || !checkPath(*d, path))
        return false;
    return d->back->remove(path);
}

bool TFtpClient::MakeFolder(const std::string& path) {
    d->fail("", 0);
    if (!d->live() || !checkPath(*d, path))
        return false;
    return d->back->makeFolder(path);
}

bool TFtpClient::Features(std::vector<std::string>& features) {
    d->fail("", 0);
    features.clear();
    if (!d->live() || !d->back->features())
        return false;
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
    return d->back->setTime(path, tm, features);
}

bool TFtpClient::FolderExists(const std::string& path, bool& exists) {
    d->fail("", 0);
    exists = false;
    if (!d->live() || !checkPath(*d, path))
        return false;
    return d->back->folderExists(path, exists);
}

bool TFtpClient::Quit() {
    d->fail("", 0);
    return d->back->quit();
}

void TFtpClient::Hold() {
    d->fail("", 0);
    d->back->hold();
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
    return d->back->dataFailed();
}

bool TFtpClient::SendsOneAtATime() const {
    return d->back->oneAtATime();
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

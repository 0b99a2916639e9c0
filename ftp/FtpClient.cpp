#include "ftp/FtpClient.h"

#include "ftp/FtpConnection.h"
#include "ftp/FtpEndpoint.h"
#include "ftp/FtpMasking.h"
#include "ftp/FtpSftp.h"
#include "ftp/FtpTls.h"
#include "ftp/FtpWatchdog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ftp {

namespace {

using detail::Clock;
using detail::Op;

constexpr auto PollCap = std::chrono::milliseconds(50);
// After an abort or time-out, how long curl gets to notice the dead sockets.
constexpr auto StopGrace = std::chrono::milliseconds(1000);

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hasLineBreakOrNul(const std::string& s) {
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string stripLineEnd(const char* data, size_t size) {
    while (size > 0 && (data[size - 1] == '\n' || data[size - 1] == '\r'))
        --size;
    return std::string(data, size);
}

int replyCode(const std::string& line) {
    if (line.size() < 3 || !isdigit(static_cast<unsigned char>(line[0])) ||
        !isdigit(static_cast<unsigned char>(line[1])) ||
        !isdigit(static_cast<unsigned char>(line[2])))
        return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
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
    }
    return {};
}

struct TFtpClient::Impl : detail::Connection {
    explicit Impl(TFtpClient& owner) : Connection(owner) {}

    std::atomic<bool> aborted{false};
    std::atomic<bool> connected{false};

    CURL* easy = nullptr;

    // Set after a failure that leaves no usable control connection; every
    // operation but Connect() then fails at once with this text.
    bool usable = false;
    std::string unusableReason = "Not connected";

    // The operation in progress.
    bool commandSent = false;
    bool quitSent = false;
    int quitReply = 0;
    curl_off_t lastUploaded = -1;

    // The local file of a store.
    int fileFd = -1;
    curl_off_t fileSize = 0;
    curl_off_t fileSent = 0;
    int readErrno = 0;

    // The peer's check in this operation.
    detail::Tls tls{*this};
    detail::Sftp sftp{*this};

    // --- curl callbacks (pass thread)

    static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
        auto* d = static_cast<Impl*>(self);
        if (type == CURLINFO_HEADER_OUT) {
            d->touch();
            d->commandSent = true;
            std::string line = stripLineEnd(data, size);
            if (d->op == Op::Quit && strncasecmp(line.c_str(), "QUIT", 4) == 0)
                d->quitSent = true;
            if (d->op != Op::Connect && strncasecmp(line.c_str(), "USER ", 5) == 0) {
                // A second login on a fresh connection: stop it before PASS.
                d->reconnectRefused = true;
                d->net.shutdownAll();
            }
            d->display("> " + detail::shownCommand(line));
        } else if (type == CURLINFO_HEADER_IN) {
            d->touch();
            d->lastLine = stripLineEnd(data, size);
            int code = replyCode(d->lastLine);
            if (code)
                d->lastCode = code;
            if (d->quitSent && code)
                d->quitReply = code;
            d->display("< " + d->lastLine);
        } else {
            // The TLS and SSH handshakes show no dialogue, but they move.
            d->touch();
        }
        return 0;
    }

    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
        auto* d = static_cast<Impl*>(self);
        if (ulnow != d->lastUploaded) {
            d->lastUploaded = ulnow;
            d->touch();
            if (d->op == Op::Put && d->q.OnProgress)
                d->q.OnProgress(std::min<std::int64_t>(ulnow, d->fileSize), d->fileSize);
        }
        return d->aborted || d->clock.timedOut ? 1 : 0;
    }

    static size_t onRead(char* buffer, size_t size, size_t nitems, void* self) {
        auto* d = static_cast<Impl*>(self);
        d->touch();
        curl_off_t left = d->fileSize - d->fileSent;
        // Stop at the size the store began with: a file that grows meanwhile
        // is written again and sent by a later pass.
        size_t want =
            std::min<size_t>(size * nitems, static_cast<size_t>(std::max<curl_off_t>(0, left)));
        if (want == 0)
            return 0;
        ssize_t n;
        do {
            n = ::read(d->fileFd, buffer, want);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            d->readErrno = errno;
            return CURL_READFUNC_ABORT;
        }
        d->fileSent += n;
        // Fresh baseline for the drain: curl blocks in the final-reply wait
        // and only looks in once a second.
        d->clock.baseline(d->net.unsentBytes());
        return static_cast<size_t>(n);
    }

    static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
        auto* d = static_cast<Impl*>(self);
        // One control connection per pass: when curl finds the cached one
        // dead it would connect and log in again. Refuse before anything is sent.
        // SFTP has a single connection: any further one is a reconnection.
        if (d->op != Op::Connect && (d->controlLost || d->at.scheme == detail::Scheme::Sftp ||
                                     (!d->commandSent && d->q.Passive))) {
            d->reconnectRefused = true;
            return CURL_SOCKET_BAD;
        }
        if (d->aborted)
            return CURL_SOCKET_BAD;
        curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
        if (fd != CURL_SOCKET_BAD) {
            std::lock_guard lock(d->net.mutex);
            d->net.open.push_back(fd);
        }
        return fd;
    }

    static int onCloseSocket(void* self, curl_socket_t fd) {
        auto* d = static_cast<Impl*>(self);
        std::lock_guard lock(d->net.mutex);
        auto it = std::find(d->net.open.begin(), d->net.open.end(), fd);
        if (it == d->net.open.end())
            return ::close(fd);
        d->net.open.erase(it);
        if (fd == d->net.control) {
            d->net.control = CURL_SOCKET_BAD;
            d->controlLost = true;
            d->connected = false;
            return ::close(fd);
        }
        if (d->aborted || d->clock.timedOut)
            return ::close(fd);
        // Keep a closed data socket until the peer has taken its queue, so
        // the drain still counts as progress while the final reply is awaited.
        ::shutdown(fd, SHUT_WR);
        d->net.lingering.push_back(fd);
        d->clock.baseline(d->net.unsentBytesLocked());
        return 0;
    }

    // --- handles

    void teardown() {
        CURLM* m;
        {
            std::lock_guard lock(net.mutex);
            // Whatever is still open goes without a goodbye: curl's own QUIT
            // at cleanup neither shows nor is bounded by our time-out.
            for (auto fd : net.open)
                ::shutdown(fd, SHUT_RDWR);
            m = net.multi;
            net.multi = nullptr;
        }
        if (easy) {
            if (m)
                curl_multi_remove_handle(m, easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        if (m)
            curl_multi_cleanup(m);
        net.closeLingering(false);
        std::lock_guard lock(net.mutex);
        for (auto fd : net.open)
            ::close(fd);
        net.open.clear();
        net.control = CURL_SOCKET_BAD;
        connected = false;
        usable = false;
    }

    bool setup() {
        globalInit();
        easy = curl_easy_init();
        CURLM* m = curl_multi_init();
        if (!easy || !m) {
            if (m)
                curl_multi_cleanup(m);
            return false;
        }
        {
            std::lock_guard lock(net.mutex);
            net.multi = m;
        }
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        const char* protocol = detail::urlScheme(at.scheme);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocol);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocol);
        curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
        curl_easy_setopt(easy, CURLOPT_FTP_CREATE_MISSING_DIRS,
                         static_cast<long>(CURLFTP_CREATE_DIR_NONE));
        // Direct connection: no proxy, whatever the environment says.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        if (!q.UserName.empty()) {
            curl_easy_setopt(easy, CURLOPT_USERNAME, q.UserName.c_str());
            curl_easy_setopt(easy, CURLOPT_PASSWORD, q.PassWord.c_str());
        }
        if (detail::isTls(at.scheme))
            tls.configure(easy);
        if (at.scheme == detail::Scheme::Sftp)
            sftp.configure(easy);
        if (!q.Passive)
            curl_easy_setopt(easy, CURLOPT_FTPPORT, "-");
        curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, q.Binary ? 0L : 1L);
        // Our idle clock times every phase; curl's limits would cut a slow
        // login or the final reply of a store while its data still drains.
        curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, 86400L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
        curl_easy_setopt(easy, CURLOPT_ACCEPTTIMEOUT_MS,
                         static_cast<long>(timeout().count() * 1000));
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(INT_MAX));
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Impl::onDebug);
        curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpenSocket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onCloseSocket);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Impl::onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
        // Fewer, larger writes: each is one TLS record run or SFTP write batch.
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
        return true;
    }

    void begin(Op o) {
        op = o;

        commandSent = false;
        controlLost = false;
        reconnectRefused = false;
        clock.timedOut = false;
        quitSent = false;
        quitReply = 0;
        lastLine.clear();
        lastCode = 0;
        lastUploaded = -1;
        clock.baseline(-1);
        errbuf[0] = 0;
        trust = TPeerTrust{};
        tls.newOperation();
        sftp.newOperation();
    }

    CURLcode perform() {
        CURLcode result = CURLE_OK;
        clock.start(timeout());
        CURLM* multi = net.multi;
        curl_multi_add_handle(multi, easy);
        bool done = false;
        bool stopping = false;
        Clock::time_point stopBy{};
        while (!done) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
                if (m->msg == CURLMSG_DONE) {
                    result = m->data.result;
                    done = true;
                }
            }
            if (done)
                break;
            if (!stopping) {
                if (aborted || clock.timedOut) {
                    stopping = true;
                    net.shutdownAll();
                    stopBy = Clock::now() + StopGrace;
                }
            } else if (Clock::now() >= stopBy) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(PollCap.count()), nullptr);
        }
        curl_multi_remove_handle(multi, easy);
        clock.stop();
        net.closeLingering(false);
        if (clock.timedOut)
            display("Timeout: no progress for " + std::to_string(timeout().count()) + " s");
        return result;
    }

    // Turns a failed operation into the text to show and the code to act on.
    void explain(CURLcode result) {
        if (aborted) {
            fail("Aborted");
        } else if (clock.timedOut || result == CURLE_OPERATION_TIMEDOUT) {
            fail("426 Timeout");
        } else if (sftp.explain(result) || tls.explain(result)) {
            // The secure part has set the text and code.
        } else if (lastCode >= 400) {
            fail(lastLine, lastCode);
        } else if (reconnectRefused || controlLost) {
            fail("Connection to " + at.where + " lost");
        } else if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST) {
            fail("Cannot connect to " + at.where + (errbuf[0] ? std::string(": ") + errbuf : ""));
        } else {
            fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
        }
    }

    // After an operation: a connection that timed out, was aborted or closed
    // is never used again; later operations fail at once.
    void settle(bool ok) {
        if (aborted || clock.timedOut || controlLost || reconnectRefused) {
            if ((usable || connected) && op != Op::Quit)
                display(aborted ? "Connection aborted" : "Connection closed");
            usable = false;
            connected = false;
            unusableReason =
                aborted ? "Aborted" : "Not connected (connection to " + at.where + " lost)";
            net.shutdownAll();
        }
        (void)ok;
    }

    bool ready() {
        if (aborted) {
            fail("Aborted");
            return false;
        }
        if (!usable || !easy) {
            fail(unusableReason);
            return false;
        }
        return true;
    }
};

TFtpClient::TFtpClient() : d(std::make_unique<Impl>(*this)) {}

TFtpClient::~TFtpClient() {
    d->aborted = true;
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
    if (!d->ready())
        return false;
    // curl sends the type command itself before the next transfer, once per
    // connection; sending it here as well would show it twice.
    curl_easy_setopt(d->easy, CURLOPT_TRANSFERTEXT, Binary ? 0L : 1L);
    return true;
}

bool TFtpClient::Put() {
    d->fail("", 0);
    if (!d->ready())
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
    // ShareMode: on Linux nobody honours advisory locks, so exclusive use
    // comes down to reading the file as it is; O_NONBLOCK keeps a FIFO from
    // hanging the open.
    int fd = ::open(LocalFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        d->refuse("Cannot open " + LocalFileName + ": " + strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        d->refuse("Cannot open " + LocalFileName + ": not a regular file");
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    d->fileFd = fd;
    d->fileSize = st.st_size;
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
    ::close(fd);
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

void TFtpClient::Abort() {
    d->aborted = true;
    d->connected = false;
    d->net.shutdownAll();
}

bool TFtpClient::Connected() const {
    return d->connected;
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

} // namespace ftp

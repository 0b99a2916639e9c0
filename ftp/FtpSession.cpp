#include "ftp/FtpSession.h"

#include "ftp/FtpMasking.h"
#include "ftp/FtpReply.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>

#include "ftp/FtpSystem.h"

namespace ftp::detail {

namespace {

constexpr auto PollCap = std::chrono::milliseconds(50);
// After an abort or time-out, how long curl gets to notice the dead sockets.
constexpr auto StopGrace = std::chrono::milliseconds(1000);

// curl_global_init is not sure to be thread-safe, so the first session to get here runs it once
// for the whole program.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string stripLineEnd(const char* data, size_t size) {
    while (size > 0 && (data[size - 1] == '\n' || data[size - 1] == '\r'))
        --size;
    return std::string(data, size);
}

} // namespace

// --- curl callbacks (pass thread)

int Session::onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    auto* d = static_cast<Session*>(self);
    if (type == CURLINFO_HEADER_OUT) {
        d->touch();
        d->display("> " + shownCommand(stripLineEnd(data, size)));
    } else if (type == CURLINFO_HEADER_IN) {
        d->touch();
        d->lastLine = stripLineEnd(data, size);
        d->replies.push_back(d->lastLine);
        if (const int code = codeOf(d->lastLine))
            d->lastCode = code;
        d->display("< " + d->lastLine);
    } else {
        // The TLS and SSH handshakes show no dialogue, but they move.
        d->touch();
    }
    return 0;
}

int Session::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* d = static_cast<Session*>(self);
    // begin() sets lastUploaded to -1, so the first call counts as movement even at 0 bytes.
    if (ulnow != d->lastUploaded) {
        d->lastUploaded = ulnow;
        d->touch();
        // ulnow counts this transfer alone: resumed at 1000 with 500 sent, the file stands at
        // 1500. The cap keeps the figure from passing the file's size.
        if (d->op == Op::Put && d->q.OnProgress)
            d->q.OnProgress(std::min<std::int64_t>(d->fileStart + ulnow, d->fileSize), d->fileSize);
    }
    return d->aborted || d->clock.timedOut ? 1 : 0;
}

int Session::onSeek(void* self, curl_off_t offset, int origin) {
    auto* d = static_cast<Session*>(self);
    if (origin != SEEK_SET || offset < 0 || offset > d->fileSize ||
        !sys::SeekUploadFile(d->fileFd, offset))
        return CURL_SEEKFUNC_FAIL;
    d->fileSent = offset;
    return CURL_SEEKFUNC_OK;
}

size_t Session::onWrite(char* data, size_t size, size_t nmemb, void* self) {
    auto* d = static_cast<Session*>(self);
    d->touch();
    const size_t n = size * nmemb;
    // The chunk that would pass the limit is dropped whole: with 80 of 100 bytes held, 30 more
    // leave 80. fetchCut tells this end from a real write error.
    if (d->fetched.size() + n > d->fetchLimit) {
        d->fetchCut = true;
        return 0; // enough: ends the transfer
    }
    d->fetched.append(data, n);
    return n;
}

CURLcode Session::quote(const std::vector<std::string>& commands) {
    curl_slist* list = nullptr;
    for (const auto& c : commands)
        list = curl_slist_append(list, c.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, at.baseUrl.c_str());
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(easy, CURLOPT_QUOTE, list);
    CURLcode rc = perform();
    // curl keeps a pointer to the list, not a copy, so the list must outlive perform() and the
    // option is cleared before it is freed.
    curl_easy_setopt(easy, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(list);
    return rc;
}

size_t Session::onRead(char* buffer, size_t size, size_t nitems, void* self) {
    auto* d = static_cast<Session*>(self);
    d->touch();
    curl_off_t left = d->fileSize - d->fileSent;
    // Stop at the size the store began with: a file that grows meanwhile
    // is written again and sent by a later pass.
    size_t want =
        std::min<size_t>(size * nitems, static_cast<size_t>(std::max<curl_off_t>(0, left)));
    if (want == 0)
        return 0;
    const long n = sys::ReadUploadFile(d->fileFd, buffer, want);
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

curl_socket_t Session::onOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
    auto* d = static_cast<Session*>(self);
    // SFTP has a single connection: any further one is a reconnection,
    // refused before anything is sent.
    if (d->op != Op::Connect) {
        d->reconnectRefused = true;
        return CURL_SOCKET_BAD;
    }
    if (d->aborted)
        return CURL_SOCKET_BAD;
    curl_socket_t fd = sys::OpenSocket(addr->family, addr->socktype, addr->protocol);
    if (fd != CURL_SOCKET_BAD) {
        std::lock_guard lock(d->net.mutex);
        d->net.open.push_back(fd);
    }
    return fd;
}

int Session::onCloseSocket(void* self, curl_socket_t fd) {
    auto* d = static_cast<Session*>(self);
    Sockets& net = d->net;
    std::lock_guard lock(net.mutex);
    auto it = std::find(net.open.begin(), net.open.end(), fd);
    if (it == net.open.end())
        return sys::CloseSocket(fd);
    net.open.erase(it);
    if (fd == net.control) {
        net.control = CURL_SOCKET_BAD;
        // Makes onOpenSocket() refuse a replacement and settle() mark the session unusable.
        d->controlLost = true;
        d->connected = false;
        return sys::CloseSocket(fd);
    }
    if (d->aborted || d->clock.timedOut)
        return sys::CloseSocket(fd);
    // Keep a closed data socket until the peer has taken its queue, so
    // the drain still counts as progress while the final reply is awaited.
    sys::ShutdownSocket(fd, sys::EShut::Write);
    net.lingering.push_back(fd);
    d->clock.baseline(net.unsentBytesLocked());
    // curl takes 0 as closed, though the descriptor is still open and now belongs to the lingering
    // list, which perform() and teardown() have closed at their end.
    return 0;
}

// --- handles

void Session::teardown() {
    CURLM* m;
    {
        std::lock_guard lock(net.mutex);
        // Whatever is still open goes without a goodbye: curl's own QUIT
        // at cleanup neither shows nor is bounded by our time-out.
        for (auto fd : net.open)
            sys::ShutdownSocket(fd, sys::EShut::Both);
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
        sys::CloseSocket(fd);
    net.open.clear();
    net.control = CURL_SOCKET_BAD;
    connected = false;
    usable = false;
    featuresAsked = false;
    features.clear();
}

bool Session::setup() {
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
    const char* protocol = urlScheme(at.scheme);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocol);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocol);
    // Direct connection: no proxy, whatever the environment says.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    if (!q.UserName.empty()) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, q.UserName.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, q.PassWord.c_str());
    }
    sftp.configure(easy);
    // Our idle clock times every phase; curl's limits would cut a slow
    // login or the final reply of a store while its data still drains.
    curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, 86400L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(INT_MAX));
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Session::onDebug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Session::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Session::onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Session::onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Session::onRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Session::onSeek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Session::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // Fewer, larger writes: each is one SFTP write batch.
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    return true;
}

void Session::begin(Op o) {
    op = o;

    controlLost = false;
    reconnectRefused = false;
    clock.timedOut = false;
    lastLine.clear();
    lastCode = 0;
    replies.clear();
    lastUploaded = -1;
    clock.baseline(-1);
    errbuf[0] = 0;
    trust = TPeerTrust{};
    sftp.newOperation();
}

CURLcode Session::perform() {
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
#ifdef _WIN32
        // curl's Windows build of curl_multi_poll() can wait out the whole
        // cap where its sockets have nothing new to say (it did after each
        // EPSV reply when curl carried FTP); curl_multi_wait() comes back
        // when curl has work. An abort still ends it at once: it shuts the
        // sockets down.
        curl_multi_wait(multi, nullptr, 0, static_cast<int>(PollCap.count()), nullptr);
#else
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(PollCap.count()), nullptr);
#endif
    }
    curl_multi_remove_handle(multi, easy);
    clock.stop();
    net.closeLingering(false);
    if (clock.timedOut)
        display("Timeout: no progress for " + std::to_string(timeout().count()) + " s");
    return result;
}

TFailure Session::connectFailure() const {
    long osError = 0;
    // Stays 0 when curl has no system error to tell, which ends as fUnreachable.
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
    switch (sys::PortableErrno(osError)) {
    case ECONNREFUSED:
        return TFailure::fRefused;
    case ETIMEDOUT:
        return TFailure::fTimeout;
    default:
        return TFailure::fUnreachable;
    }
}

void Session::explain(CURLcode result) {
    if (aborted) {
        fail("Aborted");
    } else if (clock.timedOut || result == CURLE_OPERATION_TIMEDOUT) {
        fail("426 Timeout", 0, TFailure::fTimeout);
    } else if (sftp.explain(result)) {
        // The secure part has set the text and code.
    } else if (lastCode >= 400) {
        fail(lastLine, lastCode, lastCode == 530 ? TFailure::fLoginRefused : TFailure::fOther);
    } else if (reconnectRefused || controlLost) {
        fail("Connection to " + at.where + " lost", 0, TFailure::fLost);
    } else if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST) {
        fail("Cannot connect to " + at.where + (errbuf[0] ? std::string(": ") + errbuf : ""), 0,
             result == CURLE_COULDNT_RESOLVE_HOST ? TFailure::fHostNotFound : connectFailure());
    } else {
        // libcurl's words never stand alone: whose connection they are about.
        fail(at.where + ": " +
             (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result))));
    }
}

void Session::settle(bool ok) {
    if (aborted || clock.timedOut || controlLost || reconnectRefused) {
        // Both flags go down just below, so a lost connection is announced once; at a QUIT the end
        // is expected and nothing is said.
        if ((usable || connected) && op != Op::Quit)
            display(aborted ? "Connection aborted" : "Connection closed");
        usable = false;
        connected = false;
        // Kept for ready(), which gives it as the failure when a later operation is tried.
        unusableReason =
            aborted ? "Aborted" : "Not connected (connection to " + at.where + " lost)";
        net.shutdownAll();
    }
    (void)ok;
}

// On false the failure is already set, so the caller has only to return. An abort is tested first,
// as it explains an unusable session better than the stored reason.
bool Session::ready() {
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

} // namespace ftp::detail

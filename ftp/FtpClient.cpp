#include "ftp/FtpClient.h"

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
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ftp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto PollCap = std::chrono::milliseconds(50);
// How often the watchdog looks at the idle clock and the sockets' unsent queues.
constexpr auto WatchTick = std::chrono::milliseconds(50);
// After an abort or time-out, how long curl gets to notice the dead sockets.
constexpr auto StopGrace = std::chrono::milliseconds(1000);
const char* const PassMask = "********";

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

bool validHostChar(unsigned char c) {
    return isalnum(c) || c == '-' || c == '.' || c == '_' || c >= 0x80;
}

bool parsePort(const std::string& s, int& port) {
    if (s.empty() || s.size() > 5 ||
        !std::all_of(s.begin(), s.end(), [](unsigned char c) { return isdigit(c); }))
        return false;
    port = std::stoi(s);
    return port >= 1 && port <= 65535;
}

} // namespace

struct TFtpClient::Impl {
    enum class Op { None, Connect, Put, Quit };

    explicit Impl(TFtpClient& owner) : q(owner) {}
    ~Impl() {
        {
            std::lock_guard lock(watchMutex);
            watchStop = true;
        }
        watchCv.notify_all();
        if (watchdog.joinable())
            watchdog.join();
    }

    TFtpClient& q;

    // The idle clock runs on a thread of its own: curl blocks inside some
    // phases (the final reply of a store, the QUIT) and only looks out once
    // a second, or not at all.
    std::thread watchdog;
    std::mutex watchMutex;
    std::condition_variable watchCv;
    bool watchStop = false;
    bool opRunning = false; // guarded by watchMutex
    std::atomic<Clock::rep> lastProgress{0};
    std::atomic<long> lastUnsent{-1};
    std::atomic<long> timeoutMs{15000};

    // Guards the socket lists and the multi handle as seen by Abort().
    std::mutex mutex;
    CURLM* multi = nullptr;
    std::vector<curl_socket_t> sockets;   // open, owned by curl
    std::vector<curl_socket_t> lingering; // closed by curl, still draining to the peer
    curl_socket_t control = CURL_SOCKET_BAD;
    std::atomic<bool> aborted{false};
    std::atomic<bool> connected{false};
    bool localRefusal = false;

    CURL* easy = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    // Set after a failure that leaves no usable control connection; every
    // operation but Connect() then fails at once with this text.
    bool usable = false;
    std::string unusableReason = "Not connected";

    std::string host; // as in the URL ("[::1]" for v6)
    int port = 0;
    std::string where; // "host:port" for messages
    std::string baseUrl;

    // The operation in progress.
    Op op = Op::None;
    bool commandSent = false;
    bool controlLost = false;
    bool reconnectRefused = false;
    std::atomic<bool> timedOut{false};
    bool quitSent = false;
    int quitReply = 0;
    std::string lastLine;
    int lastCode = 0;
    curl_off_t lastUploaded = -1;

    // The local file of a store.
    int fileFd = -1;
    curl_off_t fileSize = 0;
    curl_off_t fileSent = 0;
    int readErrno = 0;

    std::string error;
    int errorCode = 0;

    std::chrono::seconds timeout() const { return std::chrono::seconds(std::max(1, q.Timeout)); }

    void display(const std::string& line) {
        if (q.OnDisplay)
            q.OnDisplay(&q, line);
    }

    void fail(std::string text, int code = 0) {
        error = std::move(text);
        errorCode = code;
        localRefusal = false;
    }

    // A refusal of our own before anything was sent: the connection is intact
    // and the same call would fail again the same way.
    void refuse(std::string text) {
        fail(std::move(text));
        localRefusal = true;
    }

    void touch() { lastProgress = Clock::now().time_since_epoch().count(); }

    // Thread-safe.
    void shutdownAll() {
        std::lock_guard lock(mutex);
        for (auto fd : sockets)
            ::shutdown(fd, SHUT_RDWR);
        for (auto fd : lingering)
            ::shutdown(fd, SHUT_RDWR);
        if (multi)
            curl_multi_wakeup(multi);
    }

    void closeLingering(bool onlyDrained) {
        std::lock_guard lock(mutex);
        auto keep = lingering.begin();
        for (auto fd : lingering) {
            int unsent = 0;
            if (onlyDrained && ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0) {
                *keep++ = fd;
                continue;
            }
            ::close(fd);
        }
        lingering.erase(keep, lingering.end());
    }

    // Bytes queued in the kernel but not yet taken by the peer: a slow link
    // drains them while curl's own count stands still.
    long unsentBytes() {
        std::lock_guard lock(mutex);
        return unsentBytesLocked();
    }
    long unsentBytesLocked() {
        long total = 0;
        for (auto list : {&sockets, &lingering}) {
            for (auto fd : *list) {
                int unsent = 0;
                if (ioctl(fd, SIOCOUTQ, &unsent) == 0)
                    total += unsent;
            }
        }
        return total;
    }

    void watch() {
        std::unique_lock lock(watchMutex);
        while (!watchStop) {
            if (!opRunning) {
                watchCv.wait(lock, [&] { return watchStop || opRunning; });
                continue;
            }
            watchCv.wait_for(lock, WatchTick);
            if (!opRunning || timedOut)
                continue;
            long unsent = unsentBytes();
            long before = lastUnsent.exchange(unsent);
            if (before >= 0 && unsent != before)
                touch();
            closeLingering(true);
            auto idle = Clock::now().time_since_epoch().count() - lastProgress.load();
            if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(idle))
                    .count() >= timeoutMs) {
                timedOut = true;
                shutdownAll();
            }
        }
    }

    void startClock() {
        timeoutMs = static_cast<long>(timeout().count() * 1000);
        touch();
        lastUnsent = -1;
        std::lock_guard lock(watchMutex);
        opRunning = true;
        if (!watchdog.joinable())
            watchdog = std::thread([this] { watch(); });
        watchCv.notify_all();
    }

    void stopClock() {
        std::lock_guard lock(watchMutex);
        opRunning = false;
    }

    // --- curl callbacks (pass thread)

    static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
        auto* d = static_cast<Impl*>(self);
        if (type == CURLINFO_HEADER_OUT) {
            d->touch();
            d->commandSent = true;
            if (size >= 5 && strncasecmp(data, "PASS ", 5) == 0) {
                d->display(std::string("> PASS ") + PassMask);
                return 0;
            }
            std::string line = stripLineEnd(data, size);
            if (d->op == Op::Quit && strncasecmp(line.c_str(), "QUIT", 4) == 0)
                d->quitSent = true;
            if (d->op != Op::Connect && strncasecmp(line.c_str(), "USER ", 5) == 0) {
                // A second login on a fresh connection: stop it before PASS.
                d->reconnectRefused = true;
                d->shutdownAll();
            }
            d->display("> " + line);
        } else if (type == CURLINFO_HEADER_IN) {
            d->touch();
            d->lastLine = stripLineEnd(data, size);
            int code = replyCode(d->lastLine);
            if (code)
                d->lastCode = code;
            if (d->quitSent && code)
                d->quitReply = code;
            d->display("< " + d->lastLine);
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
        return d->aborted || d->timedOut ? 1 : 0;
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
        d->lastUnsent = d->unsentBytes();
        return static_cast<size_t>(n);
    }

    static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
        auto* d = static_cast<Impl*>(self);
        // One control connection per pass: when curl finds the cached one
        // dead it would connect and log in again. Refuse before anything is sent.
        if (d->op != Op::Connect && (d->controlLost || (!d->commandSent && d->q.Passive))) {
            d->reconnectRefused = true;
            return CURL_SOCKET_BAD;
        }
        if (d->aborted)
            return CURL_SOCKET_BAD;
        curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
        if (fd != CURL_SOCKET_BAD) {
            std::lock_guard lock(d->mutex);
            d->sockets.push_back(fd);
        }
        return fd;
    }

    static int onCloseSocket(void* self, curl_socket_t fd) {
        auto* d = static_cast<Impl*>(self);
        std::lock_guard lock(d->mutex);
        auto it = std::find(d->sockets.begin(), d->sockets.end(), fd);
        if (it == d->sockets.end())
            return ::close(fd);
        d->sockets.erase(it);
        if (fd == d->control) {
            d->control = CURL_SOCKET_BAD;
            d->controlLost = true;
            d->connected = false;
            return ::close(fd);
        }
        if (d->aborted || d->timedOut)
            return ::close(fd);
        // Keep a closed data socket until the peer has taken its queue, so
        // the drain still counts as progress while the final reply is awaited.
        ::shutdown(fd, SHUT_WR);
        d->lingering.push_back(fd);
        d->lastUnsent = d->unsentBytesLocked();
        return 0;
    }

    // --- handles

    void teardown() {
        CURLM* m;
        {
            std::lock_guard lock(mutex);
            // Whatever is still open goes without a goodbye: curl's own QUIT
            // at cleanup neither shows nor is bounded by our time-out.
            for (auto fd : sockets)
                ::shutdown(fd, SHUT_RDWR);
            m = multi;
            multi = nullptr;
        }
        if (easy) {
            if (m)
                curl_multi_remove_handle(m, easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        if (m)
            curl_multi_cleanup(m);
        closeLingering(false);
        std::lock_guard lock(mutex);
        for (auto fd : sockets)
            ::close(fd);
        sockets.clear();
        control = CURL_SOCKET_BAD;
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
            std::lock_guard lock(mutex);
            multi = m;
        }
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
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
        return true;
    }

    void begin(Op o) {
        op = o;

        commandSent = false;
        controlLost = false;
        reconnectRefused = false;
        timedOut = false;
        quitSent = false;
        quitReply = 0;
        lastLine.clear();
        lastCode = 0;
        lastUploaded = -1;
        lastUnsent = -1;
        errbuf[0] = 0;
    }

    CURLcode perform() {
        CURLcode result = CURLE_OK;
        startClock();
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
                if (aborted || timedOut) {
                    stopping = true;
                    shutdownAll();
                    stopBy = Clock::now() + StopGrace;
                }
            } else if (Clock::now() >= stopBy) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(PollCap.count()), nullptr);
        }
        curl_multi_remove_handle(multi, easy);
        stopClock();
        closeLingering(false);
        if (timedOut)
            display("Timeout: no progress for " + std::to_string(timeout().count()) + " s");
        return result;
    }

    // Turns a failed operation into the text to show and the code to act on.
    void explain(CURLcode result) {
        if (aborted) {
            fail("Aborted");
        } else if (timedOut || result == CURLE_OPERATION_TIMEDOUT) {
            fail("426 Timeout");
        } else if (lastCode >= 400) {
            fail(lastLine, lastCode);
        } else if (reconnectRefused || controlLost) {
            fail("Connection to " + where + " lost");
        } else if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST) {
            fail("Cannot connect to " + where + (errbuf[0] ? std::string(": ") + errbuf : ""));
        } else {
            fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
        }
    }

    // After an operation: a connection that timed out, was aborted or closed
    // is never used again; later operations fail at once.
    void settle(bool ok) {
        if (aborted || timedOut || controlLost || reconnectRefused) {
            if ((usable || connected) && op != Op::Quit)
                display(aborted ? "Connection aborted" : "Connection closed");
            usable = false;
            connected = false;
            unusableReason =
                aborted ? "Aborted" : "Not connected (connection to " + where + " lost)";
            shutdownAll();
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

    bool parseHost(std::string& err) {
        const std::string& in = q.HostName;
        std::string name, portText;
        if (in.empty()) {
            err = "No host name given";
            return false;
        }
        bool v6 = false;
        if (in[0] == '[') {
            size_t close = in.find(']');
            if (close == std::string::npos) {
                err = "Invalid host name";
                return false;
            }
            name = in.substr(1, close - 1);
            std::string rest = in.substr(close + 1);
            if (!rest.empty()) {
                if (rest[0] != ':') {
                    err = "Invalid host name";
                    return false;
                }
                portText = rest.substr(1);
                if (portText.empty()) {
                    err = "Invalid port in host name";
                    return false;
                }
            }
            v6 = true;
        } else if (std::count(in.begin(), in.end(), ':') == 1) {
            name = in.substr(0, in.find(':'));
            portText = in.substr(in.find(':') + 1);
            if (portText.empty()) {
                err = "Invalid port in host name";
                return false;
            }
        } else {
            name = in;
            v6 = in.find(':') != std::string::npos;
        }
        bool valid = !name.empty();
        for (unsigned char c : name) {
            if (v6 ? !(isxdigit(c) || c == ':' || c == '.') : !validHostChar(c))
                valid = false;
        }
        if (!valid) {
            err = "Invalid host name";
            return false;
        }
        if (!portText.empty()) {
            if (!parsePort(portText, port)) {
                err = "Invalid port in host name";
                return false;
            }
        } else if (!parsePort(q.Port, port)) {
            if (q.Port == "ftp") {
                port = 21;
            } else if (servent* s = getservbyname(q.Port.c_str(), "tcp")) {
                port = ntohs(static_cast<uint16_t>(s->s_port));
            } else {
                err = "Invalid port \"" + q.Port + "\"";
                return false;
            }
        }
        host = v6 ? "[" + name + "]" : name;
        where = host + ":" + std::to_string(port);
        baseUrl = "ftp://" + where + "/";
        return true;
    }

    // The URL whose path curl sends as the STOR argument byte for byte:
    // every segment escaped (so ";type=", "#", "?", "%" stay part of the
    // name) and a leading %2F for an absolute path.
    std::string fileUrl(const std::string& remote) {
        std::string url = baseUrl;
        size_t start = 0;
        if (remote[0] == '/') {
            url += "%2F";
            start = 1;
        }
        while (start <= remote.size()) {
            size_t end = remote.find('/', start);
            if (end == std::string::npos)
                end = remote.size();
            std::string segment = remote.substr(start, end - start);
            char* esc = curl_easy_escape(easy, segment.c_str(), static_cast<int>(segment.size()));
            url += esc ? esc : "";
            curl_free(esc);
            if (end < remote.size())
                url += '/';
            start = end + 1;
        }
        return url;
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
    {
        std::lock_guard lock(d->mutex);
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
    if (!d->parseHost(err)) {
        d->fail(err);
        return false;
    }
    if (ConnectionType != ftpDirect) {
        d->fail("Only direct connections are supported");
        return false;
    }
    if (!d->setup()) {
        d->teardown();
        d->fail("Cannot start the FTP client");
        return false;
    }
    d->display("Connecting to " + d->where);
    d->begin(Impl::Op::Connect);
    curl_easy_setopt(d->easy, CURLOPT_URL, d->baseUrl.c_str());
    curl_easy_setopt(d->easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(d->easy, CURLOPT_UPLOAD, 0L);
    CURLcode rc = d->perform();
    // Once the handle is done curl no longer names the socket; the control
    // connection is the one left open in its cache.
    curl_socket_t active = CURL_SOCKET_BAD;
    if (rc == CURLE_OK && !d->aborted && !d->timedOut) {
        std::lock_guard lock(d->mutex);
        if (d->sockets.size() == 1)
            active = d->sockets.front();
    }
    if (active == CURL_SOCKET_BAD) {
        d->explain(rc == CURLE_OK ? CURLE_COULDNT_CONNECT : rc);
        d->settle(false);
        d->teardown();
        d->unusableReason = "Not connected";
        return false;
    }
    {
        std::lock_guard lock(d->mutex);
        d->control = active;
    }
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

    std::string url = d->fileUrl(HostFileName);
    d->begin(Impl::Op::Put);
    curl_easy_setopt(d->easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(d->easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(d->easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(d->easy, CURLOPT_INFILESIZE_LARGE, d->fileSize);
    CURLcode rc = d->perform();
    curl_easy_setopt(d->easy, CURLOPT_UPLOAD, 0L);
    ::close(fd);
    d->fileFd = -1;
    bool ok = rc == CURLE_OK && !d->aborted && !d->timedOut && !d->reconnectRefused &&
              d->fileSent == d->fileSize;
    if (!ok) {
        if (d->readErrno && !d->aborted && !d->timedOut)
            d->fail("Cannot read " + LocalFileName + ": " + strerror(d->readErrno));
        else
            d->explain(rc == CURLE_OK ? CURLE_PARTIAL_FILE : rc);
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
    d->begin(Impl::Op::Quit);
    curl_easy_setopt(d->easy, CURLOPT_URL, d->baseUrl.c_str());
    curl_easy_setopt(d->easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(d->easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(d->easy, CURLOPT_FORBID_REUSE, 1L);
    CURLcode rc = d->perform();
    bool ok = rc == CURLE_OK && !d->aborted && !d->timedOut && !d->reconnectRefused &&
              d->quitReply >= 200 && d->quitReply < 300;
    if (!ok) {
        if (rc == CURLE_OK && !d->aborted && !d->timedOut && !d->reconnectRefused) {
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
    d->shutdownAll();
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

} // namespace ftp

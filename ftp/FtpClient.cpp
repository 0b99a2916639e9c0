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
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ftp/FtpSystem.h"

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

enum class Scheme { Ftp, Explicit, Implicit, Sftp };

struct SchemeInfo {
    const char* prefix;
    Scheme scheme;
    const char* urlScheme;
    int defaultPort;
};
constexpr SchemeInfo Schemes[] = {{"ftp://", Scheme::Ftp, "ftp", 21},
                                  {"ftpes://", Scheme::Explicit, "ftp", 21},
                                  {"ftps://", Scheme::Implicit, "ftps", 990},
                                  {"sftp://", Scheme::Sftp, "sftp", 22}};

bool tls(Scheme s) {
    return s == Scheme::Explicit || s == Scheme::Implicit;
}

std::string hexFingerprint(const unsigned char* md, unsigned len) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        if (i)
            out += ':';
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

std::string certFingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!cert || !X509_digest(cert, EVP_sha256(), md, &len))
        return {};
    return hexFingerprint(md, len);
}

std::string nameText(const X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return {};
    X509_NAME_print_ex(bio, name, 0,
                       (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(std::max(0L, n)));
    BIO_free(bio);
    return out;
}

std::string timeText(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || !ASN1_TIME_to_tm(t, &tm))
        return {};
    char buf[40];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

// What a user can do something about, in place of OpenSSL's wording.
std::string verifyProblem(int err) {
    switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "certificate not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "host name mismatch";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "unknown certificate authority";
    case X509_V_ERR_CERT_REVOKED:
        return "certificate revoked";
    default:
        return X509_verify_cert_error_string(err);
    }
}

std::string base64(const unsigned char* data, size_t len, bool pad) {
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    out.resize(static_cast<size_t>(std::max(0, n)));
    while (!pad && !out.empty() && out.back() == '=')
        out.pop_back();
    return out;
}

bool unbase64(const std::string& text, std::string& out) {
    out.assign(3 * (text.size() / 4) + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts the padding as data.
    size_t len = static_cast<size_t>(n);
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && len > 0; --i)
        --len;
    out.resize(len);
    return true;
}

// "SHA256:" and the unpadded base64 of the digest of the key blob, as
// ssh-keygen -l prints it.
std::string hostKeyFingerprint(const std::string& blob) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(blob.data(), blob.size(), md, &len, EVP_sha256(), nullptr);
    return "SHA256:" + base64(md, len, false);
}

// The key type is the first string of the blob ("ssh-ed25519").
std::string hostKeyType(const std::string& blob) {
    if (blob.size() < 4)
        return "unknown";
    uint32_t n = (static_cast<unsigned char>(blob[0]) << 24) |
                 (static_cast<unsigned char>(blob[1]) << 16) |
                 (static_cast<unsigned char>(blob[2]) << 8) | static_cast<unsigned char>(blob[3]);
    if (n == 0 || n > 64 || blob.size() < 4 + n)
        return "unknown";
    return blob.substr(4, n);
}

struct SftpStatus {
    unsigned long code;
    const char* name;
    int ftpCode; // the FTP reply that means the same to a caller
};
// SFTP status codes (draft-ietf-secsh-filexfer) that an upload meets.
constexpr SftpStatus SftpStatuses[] = {
    {2, "no such file", 550},
    {3, "permission denied", 553},
    {4, "failure", 451},
    {5, "bad message", 451},
    {8, "operation unsupported", 502},
    {10, "no such path", 550},
    {11, "file already exists", 553},
    {12, "write protected", 553},
    {14, "no space on file system", 452},
    {15, "quota exceeded", 452},
};

int sslCtxIndex() {
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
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

struct TFtpClient::Impl {
    enum class Op { None, Connect, Put, Quit };

    explicit Impl(TFtpClient& owner) : q(owner) {}
    ~Impl() {
        if (caStore)
            X509_STORE_free(caStore);
        {
            std::lock_guard lock(watchMutex);
            watchStop = true;
        }
        watchCv.notify_all();
        if (watchdog.joinable())
            watchdog.join();
    }

    TFtpClient& q;
    // The certificates verified against, read once per client: read again
    // for every data connection, the system's bundle costs ~20 ms a store.
    X509_STORE* caStore = nullptr;
    std::string caStoreFile; // what caStore was read from ("" the system's)

    X509_STORE* certificateStore() {
        if (caStore && caStoreFile == q.CaFile)
            return caStore;
        if (caStore)
            X509_STORE_free(caStore);
        caStore = X509_STORE_new();
        caStoreFile = q.CaFile;
        const bool loaded = q.CaFile.empty() ? sys::LoadSystemRoots(caStore)
                                             : X509_STORE_load_file(caStore, q.CaFile.c_str()) == 1;
        if (!loaded) {
            X509_STORE_free(caStore);
            caStore = nullptr;
        }
        return caStore;
    }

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

    std::string host;     // as in the URL ("[::1]" for v6)
    std::string bareHost; // without brackets, for the certificate check
    Scheme scheme = Scheme::Ftp;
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

    // The peer's check in this operation.
    TPeerTrust trust;
    std::string leafFingerprint; // last certificate seen, for the pin
    int verifyError = X509_V_OK;
    bool tlsShown = false;
    bool hostKeyRefused = false;
    std::string knownHosts; // the file curl reads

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
            sys::ShutdownSocket(fd, sys::EShut::Both);
        for (auto fd : lingering)
            sys::ShutdownSocket(fd, sys::EShut::Both);
        if (multi)
            curl_multi_wakeup(multi);
    }

    void closeLingering(bool onlyDrained) {
        std::lock_guard lock(mutex);
        auto keep = lingering.begin();
        for (auto fd : lingering) {
            if (onlyDrained && sys::UnsentBytes(fd) > 0) {
                *keep++ = fd;
                continue;
            }
            sys::CloseSocket(fd);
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
            for (auto fd : *list)
                total += sys::UnsentBytes(fd);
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
        } else {
            // The TLS and SSH handshakes show no dialogue, but they move.
            d->touch();
        }
        return 0;
    }

    // --- TLS (pass thread, inside the handshake)

    static Impl* fromCtx(SSL_CTX* ctx) {
        return static_cast<Impl*>(SSL_CTX_get_ex_data(ctx, sslCtxIndex()));
    }

    static int onVerify(int ok, X509_STORE_CTX* store) {
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        Impl* d = ssl ? fromCtx(SSL_get_SSL_CTX(ssl)) : nullptr;
        if (!d)
            return ok;
        d->touch();
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        std::string fp = certFingerprint(leaf);
        if (fp != d->leafFingerprint) {
            d->leafFingerprint = fp;
            d->trust.Where = d->where;
            d->trust.Fingerprint = fp;
            d->trust.Subject = nameText(X509_get_subject_name(leaf));
            d->trust.Issuer = nameText(X509_get_issuer_name(leaf));
            d->trust.NotBefore = timeText(X509_get0_notBefore(leaf));
            d->trust.NotAfter = timeText(X509_get0_notAfter(leaf));
            d->trust.Problem.clear();
            d->verifyError = X509_V_OK;
        }
        if (!fp.empty() && !d->q.TrustedCertificate.empty() &&
            strcasecmp(fp.c_str(), d->q.TrustedCertificate.c_str()) == 0) {
            // Pinned: the fingerprint is all that counts, whatever the chain says.
            X509_STORE_CTX_set_error(store, X509_V_OK);
            return 1;
        }
        if (!ok && d->trust.Problem.empty()) {
            d->verifyError = X509_STORE_CTX_get_error(store);
            d->trust.Problem = verifyProblem(d->verifyError);
        }
        return ok;
    }

    static void onTlsInfo(const SSL* ssl, int where, int) {
        if (!(where & SSL_CB_HANDSHAKE_DONE))
            return;
        Impl* d = fromCtx(SSL_get_SSL_CTX(ssl));
        if (!d || d->tlsShown)
            return;
        d->tlsShown = true;
        std::string line = std::string("TLS connection: ") + SSL_get_version(ssl) + ", cipher " +
                           SSL_get_cipher_name(ssl);
        if (!d->q.TrustedCertificate.empty() &&
            strcasecmp(d->leafFingerprint.c_str(), d->q.TrustedCertificate.c_str()) == 0)
            line += ", certificate trusted by TrustedCertificate";
        d->display(line);
    }

    static CURLcode onSslCtx(CURL*, void* sslCtx, void* self) {
        auto* ctx = static_cast<SSL_CTX*>(sslCtx);
        auto* d = static_cast<Impl*>(self);
        if (sslCtxIndex() < 0 || !SSL_CTX_set_ex_data(ctx, sslCtxIndex(), d))
            return CURLE_SSL_CERTPROBLEM;
        X509_STORE* store = d->certificateStore();
        if (!store)
            return CURLE_SSL_CACERT_BADFILE;
        SSL_CTX_set1_cert_store(ctx, store);
        // OpenSSL checks the name during the chain's verification, so a pinned
        // certificate can be accepted on its fingerprint alone; curl's own
        // check, which would come after, is off.
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        in6_addr a6;
        in_addr a4;
        bool ip = inet_pton(AF_INET, d->bareHost.c_str(), &a4) == 1 ||
                  inet_pton(AF_INET6, d->bareHost.c_str(), &a6) == 1;
        int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, d->bareHost.c_str())
                     : X509_VERIFY_PARAM_set1_host(param, d->bareHost.c_str(), 0);
        if (set != 1)
            return CURLE_SSL_CERTPROBLEM;
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &Impl::onVerify);
        SSL_CTX_set_info_callback(ctx, &Impl::onTlsInfo);
        return CURLE_OK;
    }

    // --- SSH (pass thread, after the key exchange and before any login)

    static int onHostKey(CURL*, const curl_khkey* known, const curl_khkey* found,
                         curl_khmatch match, void* self) {
        auto* d = static_cast<Impl*>(self);
        d->touch();
        std::string blob(found->key, found->len);
        TPeerTrust& t = d->trust;
        t.Where = d->where;
        t.HostKeyType = hostKeyType(blob);
        t.HostKeyFingerprint = hostKeyFingerprint(blob);
        std::string stored;
        if (match == CURLKHMATCH_MISMATCH && known) {
            std::string knownBlob;
            if (unbase64(known->len ? std::string(known->key, known->len) : std::string(known->key),
                         knownBlob))
                stored = hostKeyFingerprint(knownBlob);
        }
        const std::string& pin = d->q.TrustedHostKey;
        std::string keyLine = "< host key " + t.HostKeyFingerprint + " (" + t.HostKeyType + ")";
        const char* by = nullptr;
        if (!pin.empty() && pin == t.HostKeyFingerprint)
            by = "TrustedHostKey";
        else if (match == CURLKHMATCH_OK)
            by = "known_hosts";
        if (by) {
            d->display(keyLine + " trusted by " + by);
            d->display("> USER " + d->q.UserName +
                       (d->q.PassWord.empty() ? " (ssh-agent)" : " (password)"));
            return CURLKHSTAT_FINE;
        }
        d->hostKeyRefused = true;
        if (!pin.empty() || match == CURLKHMATCH_MISMATCH) {
            t.Kind = TPeerTrust::tkHostKeyChanged;
            t.StoredFingerprint = !pin.empty() ? pin : stored;
            d->display(keyLine + " differs from the stored key " + t.StoredFingerprint);
        } else {
            t.Kind = TPeerTrust::tkHostKeyUnknown;
            d->display(keyLine + " is not known");
        }
        return CURLKHSTAT_REJECT;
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
        const long n = sys::ReadUploadFile(d->fileFd, buffer, want);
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
        // SFTP has a single connection: any further one is a reconnection.
        if (d->op != Op::Connect &&
            (d->controlLost || d->scheme == Scheme::Sftp || (!d->commandSent && d->q.Passive))) {
            d->reconnectRefused = true;
            return CURL_SOCKET_BAD;
        }
        if (d->aborted)
            return CURL_SOCKET_BAD;
        curl_socket_t fd = sys::OpenSocket(addr->family, addr->socktype, addr->protocol);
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
            return sys::CloseSocket(fd);
        d->sockets.erase(it);
        if (fd == d->control) {
            d->control = CURL_SOCKET_BAD;
            d->controlLost = true;
            d->connected = false;
            return sys::CloseSocket(fd);
        }
        if (d->aborted || d->timedOut)
            return sys::CloseSocket(fd);
        // Keep a closed data socket until the peer has taken its queue, so
        // the drain still counts as progress while the final reply is awaited.
        sys::ShutdownSocket(fd, sys::EShut::Write);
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
                sys::ShutdownSocket(fd, sys::EShut::Both);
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
            sys::CloseSocket(fd);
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
        const char* protocol = Schemes[static_cast<int>(scheme)].urlScheme;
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
        if (tls(scheme)) {
            // Control and data in TLS or not at all; AUTH TLS only (no AUTH SSL).
            curl_easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
            curl_easy_setopt(easy, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
            // TLS 1.2 at most: under 1.3 the data connection's session ticket
            // comes after its handshake and curl does not wait for it, so a
            // server that demands session reuse (vsftpd's default) refuses
            // stores at random (6 of 15 runs of the curl tool here).
            const long tlsMin = CURL_SSLVERSION_TLSv1_2, tlsMax = CURL_SSLVERSION_MAX_TLSv1_2;
            curl_easy_setopt(easy, CURLOPT_SSLVERSION, tlsMin | tlsMax);
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
            // The name is checked by OpenSSL inside the verification (onSslCtx).
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
            // Data connections resume the control connection's session,
            // which servers such as vsftpd require.
            curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 1L);
            // The store is given to each connection in onSslCtx; curl reads none.
            curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::onSslCtx);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
        }
        if (scheme == Scheme::Sftp) {
            curl_easy_setopt(easy, CURLOPT_SSH_AUTH_TYPES,
                             q.PassWord.empty() ? static_cast<long>(CURLSSH_AUTH_AGENT)
                                                : static_cast<long>(CURLSSH_AUTH_PASSWORD |
                                                                    CURLSSH_AUTH_KEYBOARD));
            knownHosts = q.KnownHostsFile.empty() ? sys::KnownHostsFile() : q.KnownHostsFile;
            curl_easy_setopt(easy, CURLOPT_SSH_KNOWNHOSTS, knownHosts.c_str());
            curl_easy_setopt(easy, CURLOPT_SSH_KEYFUNCTION, &Impl::onHostKey);
            curl_easy_setopt(easy, CURLOPT_SSH_KEYDATA, this);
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
        // Fewer, larger writes: each is one TLS record run or SFTP write batch.
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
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
        trust = TPeerTrust{};
        leafFingerprint.clear();
        verifyError = X509_V_OK;
        hostKeyRefused = false;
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
        } else if (hostKeyRefused) {
            fail(trust.Kind == TPeerTrust::tkHostKeyChanged
                     ? "Host key of " + where + " has changed (" + trust.HostKeyFingerprint +
                           ", stored " + trust.StoredFingerprint + "): refused, nothing was sent"
                     : "Host key of " + where + " is not known (" + trust.HostKeyType + " " +
                           trust.HostKeyFingerprint + "): refused, nothing was sent");
        } else if (tls(scheme) && !trust.Problem.empty()) {
            trust.Kind = TPeerTrust::tkCertificate;
            fail("Certificate of " + where + " refused: " + trust.Problem + " (" + trust.Subject +
                 ", SHA-256 " + trust.Fingerprint + "); nothing was sent");
        } else if (result == CURLE_USE_SSL_FAILED) {
            fail("The server " + where + " refused TLS" +
                     (lastLine.empty() ? std::string() : " (" + lastLine + ")") +
                     "; nothing secret was sent",
                 lastCode);
        } else if (tls(scheme) &&
                   (result == CURLE_SSL_CONNECT_ERROR ||
                    result == CURLE_PEER_FAILED_VERIFICATION) &&
                   lastCode < 400) {
            fail("TLS handshake with " + where + " failed" +
                 (errbuf[0] ? std::string(": ") + errbuf : std::string()));
        } else if (scheme == Scheme::Sftp && result == CURLE_LOGIN_DENIED) {
            display("< authentication failed");
            fail("530 Login to " + where + " refused for user " + q.UserName +
                     (q.PassWord.empty() ? " (no ssh-agent key was accepted)" : ""),
                 530);
        } else if (scheme == Scheme::Sftp && op == Op::Put && !reconnectRefused && !controlLost &&
                   sftpRefusal(result)) {
            // sftpRefusal has set the text and code.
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

    // An SFTP refusal of a store: curl words it "Upload failed: <text>
    // (<status>/<libssh2 code>)".
    bool sftpRefusal(CURLcode result) {
        unsigned long status = 0;
        if (const char* open = strrchr(errbuf, '(')) {
            char* end = nullptr;
            status = strtoul(open + 1, &end, 10);
            if (end == open + 1 || *end != '/')
                status = 0;
        }
        if (status == 0) {
            if (result == CURLE_REMOTE_FILE_NOT_FOUND)
                status = 2;
            else if (result == CURLE_REMOTE_ACCESS_DENIED)
                status = 3;
            else if (result == CURLE_REMOTE_DISK_FULL)
                status = 14;
            else
                return false;
        }
        const SftpStatus* known = nullptr;
        for (const auto& st : SftpStatuses)
            if (st.code == status)
                known = &st;
        std::string name = known ? known->name : "status " + std::to_string(status);
        int code = known ? known->ftpCode : 451;
        display("< SFTP status: " + name + " (" + std::to_string(status) + ")");
        std::string text = std::to_string(code) + " ";
        if (status == 2 || status == 10)
            text += "No such file or folder: " + q.HostFileName +
                    " (the remote folder must exist; it is never created)";
        else if (status == 3)
            text += "Permission denied: " + q.HostFileName;
        else
            text += "SFTP " + name + ": " + q.HostFileName;
        fail(text + " [SFTP status " + std::to_string(status) + "]", code);
        return true;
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
        std::string in = q.HostName;
        std::string name, portText;
        scheme = Scheme::Ftp;
        int schemePort = 21;
        if (size_t sep = in.find("://"); sep != std::string::npos) {
            const SchemeInfo* known = nullptr;
            for (const auto& info : Schemes)
                if (strncasecmp(in.c_str(), info.prefix, strlen(info.prefix)) == 0)
                    known = &info;
            if (!known) {
                err = "Unknown scheme \"" + in.substr(0, sep + 3) +
                      "\" in the host name (use ftp://, ftpes://, ftps:// or sftp://); nothing "
                      "was sent";
                return false;
            }
            scheme = known->scheme;
            schemePort = known->defaultPort;
            in = in.substr(sep + 3);
            if (!in.empty() && in.back() == '/')
                in.pop_back();
        }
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
        } else if (q.Port == "ftp") {
            port = schemePort;
        } else if (!parsePort(q.Port, port)) {
            if (servent* s = getservbyname(q.Port.c_str(), "tcp")) {
                port = ntohs(static_cast<uint16_t>(s->s_port));
            } else {
                err = "Invalid port \"" + q.Port + "\"";
                return false;
            }
        }
        host = v6 ? "[" + name + "]" : name;
        bareHost = name;
        where = host + ":" + std::to_string(port);
        baseUrl = std::string(Schemes[static_cast<int>(scheme)].urlScheme) + "://" + where + "/";
        return true;
    }

    // The URL whose path curl sends as the STOR argument byte for byte:
    // every segment escaped (so ";type=", "#", "?", "%" stay part of the
    // name) and a leading %2F for an absolute path.
    std::string fileUrl(const std::string& remote) {
        std::string url = baseUrl;
        size_t start = 0;
        if (scheme == Scheme::Sftp) {
            // SFTP paths are absolute; "~/" is the login folder.
            if (remote[0] == '/')
                start = 1;
            else
                url += "~/";
        } else if (remote[0] == '/') {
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
    d->trust = TPeerTrust{};
    d->tlsShown = false;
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
    if (d->scheme == Scheme::Sftp && UserName.empty()) {
        d->fail("SFTP needs a user name; nothing was sent");
        return false;
    }
    if (!d->setup()) {
        d->teardown();
        d->fail("Cannot start the FTP client");
        return false;
    }
    d->display("Connecting to " + d->where);
    if (d->scheme == Scheme::Sftp)
        d->display("> SSH connect " + d->where);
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
    if (d->scheme == Scheme::Sftp)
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
    // ShareMode: the file is read as it is (see FtpSystem.h).
    int fd = -1;
    std::int64_t size = 0;
    if (const int err = sys::OpenUploadFile(LocalFileName, fd, size)) {
        d->refuse("Cannot open " + LocalFileName + ": " +
                  (err == EINVAL ? std::string("not a regular file") : strerror(err)));
        return false;
    }
    d->fileFd = fd;
    d->fileSize = size;
    d->fileSent = 0;
    d->readErrno = 0;

    std::string url = d->fileUrl(HostFileName);
    d->begin(Impl::Op::Put);
    if (d->scheme == Scheme::Sftp)
        d->display("> PUT " + HostFileName);
    curl_easy_setopt(d->easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(d->easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(d->easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(d->easy, CURLOPT_INFILESIZE_LARGE, d->fileSize);
    CURLcode rc = d->perform();
    curl_easy_setopt(d->easy, CURLOPT_UPLOAD, 0L);
    sys::CloseUploadFile(fd);
    d->fileFd = -1;
    bool ok = rc == CURLE_OK && !d->aborted && !d->timedOut && !d->reconnectRefused &&
              d->fileSent == d->fileSize;
    if (!ok) {
        if (d->readErrno && !d->aborted && !d->timedOut)
            d->fail("Cannot read " + LocalFileName + ": " + strerror(d->readErrno));
        else
            d->explain(rc == CURLE_OK ? CURLE_PARTIAL_FILE : rc);
    } else if (d->scheme == Scheme::Sftp) {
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
    d->begin(Impl::Op::Quit);
    const bool sftp = d->scheme == Scheme::Sftp;
    if (sftp)
        d->display("> SSH disconnect");
    curl_easy_setopt(d->easy, CURLOPT_URL, d->baseUrl.c_str());
    curl_easy_setopt(d->easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(d->easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(d->easy, CURLOPT_FORBID_REUSE, 1L);
    CURLcode rc = d->perform();
    bool ok = rc == CURLE_OK && !d->aborted && !d->timedOut && !d->reconnectRefused &&
              (sftp || (d->quitReply >= 200 && d->quitReply < 300));
    if (!ok) {
        if (rc == CURLE_OK && !d->aborted && !d->timedOut && !d->reconnectRefused && !sftp) {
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
const TPeerTrust& TFtpClient::PeerTrust() const {
    return d->trust;
}

} // namespace ftp

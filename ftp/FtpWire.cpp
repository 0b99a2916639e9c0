#include "ftp/FtpWire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "ftp/FtpSocket.h"
#include "ftp/FtpSystem.h"

namespace ftp::detail {

namespace {

// The file is read and sent in pieces of this size.
constexpr std::size_t Chunk = 256 * 1024;
// A listing past this is no listing.
constexpr std::size_t ListingLimit = std::size_t(1) << 30;

bool isIpLiteral(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// A close that the peer sees as a reset, not as the end of the file: a store
// cut on our side must not pass for a complete one.
void resetClose(Channel& ch) {
    if (!ch.open())
        return;
    sock::resetOnClose(ch.fd());
    ch.close();
}

} // namespace

Wire::Wire(Connection& connection, Tls& tls)
    : c(connection), tls_(tls), control_(link_, [this](const std::string& l) { say(l); }),
      wakeKeeper_(sock::wakeOpen()) {}

Wire::~Wire() {
    stopKeeper(Stop::Release);
    drop();
    if (lastSession_)
        SSL_SESSION_free(lastSession_);
    if (ctx_)
        SSL_CTX_free(ctx_);
    sock::wakeClose(wakeKeeper_);
}

std::string Wire::heldKey() const {
    const std::string sep(1, '\0');
    return std::to_string(static_cast<int>(c.at.scheme)) + sep + c.at.where + sep + c.q.UserName +
           sep + c.q.PassWord + sep + c.q.CaFile + sep + c.q.TrustedCertificate + sep +
           (c.q.Passive ? "P" : "A");
}

void Wire::closeControl() {
    if (SSL* ssl = control_.ch.ssl()) {
        if (SSL_SESSION* session = SSL_get1_session(ssl)) {
            if (lastSession_)
                SSL_SESSION_free(lastSession_);
            lastSession_ = session;
            lastSessionKey_ = key_;
        }
    }
    control_.close();
}

void Wire::say(const std::string& line) {
    // A held connection has nobody to show it to: the pass that owned the
    // display is gone.
    if (!quiet_)
        c.display(line);
}

void Wire::setState(State s) {
    state_ = s;
    connected_ = s == State::Ready;
}

void Wire::abort() {
    {
        // A held connection blocks no operation: it goes with a goodbye.
        std::lock_guard lock(keeperMutex_);
        if (held_) {
            if (stop_ == Stop::None)
                stop_ = Stop::Release;
            sock::wakeSignal(wakeKeeper_);
            return;
        }
    }
    connected_ = false;
    link_.abort();
}

void Wire::drop() {
    closeControl();
    setState(State::Closed);
}

bool Wire::ready() {
    if (link_.aborted()) {
        c.fail("Aborted");
        return false;
    }
    if (state_ != State::Ready) {
        c.fail(state_ == State::Broken ? "Not connected (connection to " + c.at.where + " lost)"
                                       : "Not connected");
        return false;
    }
    link_.start(c.timeout());
    c.trust = TPeerTrust{};
    tls_.newOperation();
    return true;
}

bool Wire::broken(Io why) {
    // Quit() says "Connection closed" itself.
    const bool wasReady = state_ == State::Ready && !quitting_;
    if (why == Io::Aborted || link_.aborted()) {
        c.fail("Aborted");
        if (wasReady)
            say("Connection aborted");
    } else if (why == Io::TimedOut) {
        say("Timeout: no progress for " + std::to_string(c.timeout().count()) + " s");
        c.fail("426 Timeout", 0, TFailure::fTimeout);
        if (wasReady)
            say("Connection closed");
    } else if (why == Io::Failed && !control_.why().empty()) {
        c.fail("Connection to " + c.at.where + " closed: " + control_.why(), 0, TFailure::fLost);
        if (wasReady)
            say("Connection closed");
    } else {
        c.fail("Connection to " + c.at.where + " lost", 0, TFailure::fLost);
        if (wasReady)
            say("Connection closed");
    }
    closeControl();
    setState(state_ == State::Closed ? State::Closed : State::Broken);
    return false;
}

// A reply that refuses: its line and code are the failure.
bool Wire::refusedBy(const Reply& r) {
    c.fail(r.last(), r.code, r.code == 530 ? TFailure::fLoginRefused : TFailure::fOther);
    return false;
}

Io Wire::answer(Reply& r) {
    while (true) {
        const Io s = control_.reply(r);
        if (s != Io::Ok)
            return s;
        // A data connection closed without a transfer (ours, after a store
        // the server refused) is answered by some servers with a "226" of
        // its own. No other command is answered so: it is shown and passed.
        if (r.preliminary() || r.code == 226 || r.code == 225)
            continue;
        return Io::Ok;
    }
}

Io Wire::sendAndReply(const std::string& command, Reply& r) {
    const Io s = control_.send({command});
    return s == Io::Ok ? answer(r) : s;
}

SSL_SESSION* Wire::controlSession() {
    return control_.ch.ssl() ? SSL_get1_session(control_.ch.ssl()) : nullptr;
}

bool Wire::startControlTls() {
    std::string err;
    // A reconnection to the same server with the same trust resumes the
    // last session: one round trip less, and no certificate to check again.
    SSL_SESSION* resume = lastSession_ && lastSessionKey_ == key_ ? lastSession_ : nullptr;
    const Io h = control_.ch.handshake(ctx_, sni_, resume, err);
    if (h == Io::Ok)
        return true;
    if (h == Io::Aborted || h == Io::TimedOut)
        return broken(h);
    if (!tls_.explainCertificate())
        c.fail("TLS handshake with " + c.at.where + " failed" + (err.empty() ? "" : ": " + err), 0,
               TFailure::fTlsRefused);
    control_.close();
    return false;
}

bool Wire::connect() {
    stopKeeper(Stop::Resume);
    drop();
    link_.clearAbort();
    // A Stop whose Abort() went to a held connection, or came before the
    // clear above, is still seen: the cancel is set before Abort() is called.
    if (platform::IsCancelled(c.q.CancelToken)) {
        c.fail("Aborted");
        return false;
    }
    key_ = heldKey();
    link_.start(c.timeout());
    typeSent_ = 0;
    prefetchedPort_ = 0;
    epsvRefused_ = eprtRefused_ = false;
    dataFailed_ = false;
    const bool tls = isTls(c.at.scheme);
    if (tls && !ctx_) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) {
            c.fail("Cannot start TLS");
            return false;
        }
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        // 1.2 as before: the README promises it, and the tests' servers see it.
        SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT);
    }
    if (tls && !tls_.prepare(ctx_)) {
        c.fail("Cannot read the certificates to check the server against" +
               (c.q.CaFile.empty() ? std::string() : " (" + c.q.CaFile + ")"));
        return false;
    }
    sni_ = isIpLiteral(c.at.bareHost) ? std::string() : c.at.bareHost;

    std::vector<Address> addrs;
    std::string err;
    Io r = resolve(link_, c.at.bareHost, c.at.port, addrs, err);
    if (r == Io::Aborted || r == Io::TimedOut)
        return broken(r);
    if (r != Io::Ok) {
        c.fail("Cannot connect to " + c.at.where + ": " + err, 0, TFailure::fHostNotFound);
        return false;
    }
    r = Io::Failed;
    for (const Address& a : addrs) {
        r = control_.ch.connect(a.sa(), a.len, err);
        if (r == Io::Ok || r == Io::Aborted || r == Io::TimedOut)
            break;
    }
    if (r == Io::Aborted || r == Io::TimedOut)
        return broken(r);
    if (r != Io::Ok) {
        const int why = control_.ch.lastErrno();
        c.fail("Cannot connect to " + c.at.where + ": " + err, 0,
               why == ECONNREFUSED ? TFailure::fRefused
               : why == ETIMEDOUT  ? TFailure::fTimeout
                                   : TFailure::fUnreachable);
        return false;
    }
    if (c.at.scheme == Scheme::Implicit && !startControlTls())
        return false;

    Reply greeting;
    r = answer(greeting);
    if (r != Io::Ok)
        return broken(r);
    if (greeting.code != 220) {
        refusedBy(greeting);
        control_.close();
        return false;
    }
    if (c.at.scheme == Scheme::Explicit) {
        Reply auth;
        r = sendAndReply("AUTH TLS", auth);
        if (r != Io::Ok)
            return broken(r);
        if (auth.code != 234) {
            c.fail("The server " + c.at.where + " refused TLS (" + auth.last() +
                       "); nothing secret was sent",
                   auth.code, TFailure::fTlsRefused);
            control_.close();
            return false;
        }
        if (!startControlTls())
            return false;
    }
    if (!login())
        return false;
    setState(State::Ready);
    return true;
}

bool Wire::login() {
    const std::string user = c.q.UserName.empty() ? "anonymous" : c.q.UserName;
    const std::string pass = c.q.UserName.empty() ? "ftp@example.com" : c.q.PassWord;
    Reply r;
    Io s = sendAndReply("USER " + user, r);
    if (s != Io::Ok)
        return broken(s);
    if (r.code == 331) {
        s = sendAndReply("PASS " + pass, r);
        if (s != Io::Ok)
            return broken(s);
    }
    if (r.code != 230 && r.code != 202) {
        refusedBy(r);
        control_.close();
        return false;
    }
    if (isTls(c.at.scheme)) {
        // Both go at once: every server answers them in turn.
        s = control_.send({"PBSZ 0", "PROT P"});
        Reply pbsz, prot;
        if (s == Io::Ok)
            s = answer(pbsz);
        if (s == Io::Ok)
            s = answer(prot);
        if (s != Io::Ok)
            return broken(s);
        for (const Reply* x : {&pbsz, &prot}) {
            if (x->code / 100 != 2) {
                c.fail("The server " + c.at.where + " refused TLS on data connections (" +
                           x->last() + "); nothing was sent",
                       x->code, TFailure::fTlsRefused);
                control_.close();
                return false;
            }
        }
    }
    return true;
}

bool Wire::typeSet(bool binary) {
    if (!ready())
        return false;
    binary_ = binary;
    return true;
}

void Wire::dataFailure(std::string text, int code) {
    c.fail(std::move(text), code);
    dataFailed_ = true;
}

// pyftpdlib closes a data connection that speaks before its transfer command
// was read, and then waits for another: the store never ends and the file is
// left empty on the server. So STOR always goes out before the data
// connection is made: behind EPSV when nothing else must come first (it then
// reaches the server before the connection can), else as the connection is
// made, with the file's bytes held back until its preliminary reply.
bool Wire::openData(Channel& data, int& listener, const std::vector<std::string>& ahead,
                    std::vector<Reply>* aheadReplies, const std::string& store, bool& storeSent,
                    bool& holdData) {
    storeSent = holdData = false;
    const int wanted = binary_ ? 'I' : 'A';
    const bool sendType = typeSent_ != wanted;
    if (c.q.Passive && prefetchedPort_ && !sendType) {
        const int port = std::exchange(prefetchedPort_, 0);
        std::vector<std::string> batch = ahead;
        batch.push_back(store);
        const Io a = control_.send(batch);
        if (a != Io::Ok)
            return broken(a);
        storeSent = holdData = true;
        return connectData(data, port, ahead.size(), aheadReplies, true);
    }
    prefetchedPort_ = 0;
    std::vector<std::string> commands = ahead;
    std::string eprt, port;
    if (c.q.Passive) {
        commands.push_back(epsvRefused_ ? "PASV" : "EPSV");
    } else {
        std::string err;
        listener = listenBeside(control_.ch.fd(), eprt, port, err);
        if (listener < 0) {
            dataFailure("Cannot listen for the data connection: " + err);
            return false;
        }
        link_.track(listener);
        commands.push_back(eprtRefused_ && !port.empty() ? "PORT " + port : "EPRT " + eprt);
    }
    // TYPE rides with the first data command: one round trip for both. A
    // store goes behind them only when no TYPE might be refused before it.
    if (sendType)
        commands.push_back(std::string("TYPE ") + static_cast<char>(wanted));
    else if (c.q.Passive)
        commands.push_back(store);
    Io s = control_.send(commands);
    storeSent = c.q.Passive && !sendType;
    for (std::size_t i = 0; s == Io::Ok && i < ahead.size(); ++i) {
        Reply r;
        s = answer(r);
        if (s == Io::Ok && aheadReplies)
            aheadReplies->push_back(std::move(r));
    }
    Reply addr, type;
    if (s == Io::Ok)
        s = answer(addr);
    if (s == Io::Ok && sendType)
        s = answer(type);
    if (s != Io::Ok)
        return broken(s);
    if (storeSent && addr.code != 229 && addr.code != 227) {
        // The store went behind a passive request that failed: its own
        // refusal is read, so the dialogue stays in step.
        Reply refused;
        s = storeReply(refused);
        if (s != Io::Ok)
            return broken(s);
        storeSent = false;
    }
    if (sendType) {
        if (type.code / 100 != 2)
            return refusedBy(type);
        typeSent_ = wanted;
    }
    // A server that does not know EPSV or EPRT gets PASV or PORT.
    const bool unknown = addr.code == 500 || addr.code == 501 || addr.code == 502;
    if (unknown && c.q.Passive && !epsvRefused_) {
        epsvRefused_ = true;
        s = sendAndReply("PASV", addr);
        if (s != Io::Ok)
            return broken(s);
    } else if (unknown && !c.q.Passive && !eprtRefused_ && !port.empty()) {
        eprtRefused_ = true;
        s = sendAndReply("PORT " + port, addr);
        if (s != Io::Ok)
            return broken(s);
    }
    if (!c.q.Passive) {
        if (addr.code / 100 != 2) {
            if (addr.code == 425 || addr.code == 421)
                dataFailed_ = true;
            return refusedBy(addr);
        }
        return true;
    }
    const int dataPort = addr.code == 229   ? epsvPort(addr.last())
                         : addr.code == 227 ? pasvPort(addr.last())
                                            : 0;
    if (dataPort == 0) {
        if (addr.code / 100 == 2) {
            dataFailure("The server's passive reply names no port (" + addr.last() + ")");
            return false;
        }
        if (addr.code == 425)
            dataFailed_ = true;
        return refusedBy(addr);
    }
    if (!storeSent) {
        s = control_.send({store});
        if (s != Io::Ok)
            return broken(s);
        storeSent = holdData = true;
    }
    return connectData(data, dataPort, 0, aheadReplies, true);
}

Io Wire::storeReply(Reply& r) {
    Io s;
    do {
        s = control_.reply(r);
    } while (s == Io::Ok && r.preliminary());
    return s;
}

bool Wire::connectData(Channel& data, int port, std::size_t aheadLeft,
                       std::vector<Reply>* aheadReplies, bool storeSent) {
    Address at;
    std::string err;
    Io s = peerAt(control_.ch.fd(), port, at) ? data.connect(at.sa(), at.len, err) : Io::Failed;
    if (err.empty() && s == Io::Failed)
        err = sock::errorText(sock::lastError());
    if (s == Io::Aborted || s == Io::TimedOut)
        return broken(s);
    for (std::size_t i = 0; i < aheadLeft; ++i) {
        Reply r;
        const Io got = answer(r);
        if (got != Io::Ok)
            return broken(got);
        if (aheadReplies)
            aheadReplies->push_back(std::move(r));
    }
    if (s != Io::Ok) {
        // The store waits for a connection that will not come: its answer
        // (a 425 at the server's time-out) is read before anything else.
        if (storeSent) {
            Reply r;
            const Io got = storeReply(r);
            if (got != Io::Ok)
                return broken(got);
            // A server that refused the store closes its listener: the
            // refusal is the cause, the failed connection its consequence.
            if (r.code >= 400 && r.code != 425 && r.code != 426)
                return refusedBy(r);
        }
        dataFailure("Cannot open the data connection to port " + std::to_string(port) + " of " +
                    c.at.bareHost + ": " + err);
        return false;
    }
    return true;
}

bool Wire::put(int fd, std::int64_t size, const std::string& remote, std::int64_t offset,
               const std::vector<std::string>& ahead, std::vector<Reply>* aheadReplies) {
    dataFailed_ = false;
    readErrno_ = 0;
    stored_ = offset;
    if (!ready())
        return false;
    // From the offset whatever was read before: a store tried again reads the file anew.
    if (offset < 0 || offset > size || !sys::SeekUploadFile(fd, offset)) {
        c.refuse("Cannot resume " + c.q.LocalFileName + " at byte " + std::to_string(offset));
        return false;
    }
    Channel data(link_);
    int listener = -1;
    const std::string store = (offset > 0 ? "APPE " : "STOR ") + remote;
    bool storeSent = false, holdData = false;
    const bool ok =
        openData(data, listener, ahead, aheadReplies, store, storeSent, holdData) &&
        transfer(data, listener, fd, size - offset, storeSent ? std::string() : store, holdData);
    if (listener >= 0) {
        link_.untrack(listener);
        sock::close(listener);
    }
    return ok;
}

// From STOR to its final reply. The control connection is read throughout:
// a refusal may come at any point, and it ends the store at once.
bool Wire::startDataTls(Channel& data, std::string& why) {
    SSL_SESSION* session = controlSession();
    const bool started = data.startTls(ctx_, sni_, session);
    if (session)
        SSL_SESSION_free(session);
    if (!started) {
        why = "TLS on the data connection failed: " + sslErrorText();
        data.close();
    }
    return started;
}

bool Wire::transfer(Channel& data, int listener, int fd, std::int64_t size,
                    const std::string& command, bool holdData) {
    enum class Phase { Accepting, Handshake, Sending, Closing, Gone };
    const bool tls = isTls(c.at.scheme);
    Io s = command.empty() ? Io::Ok : control_.send({command});
    if (s != Io::Ok)
        return broken(s);
    bool preliminary = false; // the store's 1xx reply has come
    Phase phase = listener >= 0 ? Phase::Accepting : Phase::Handshake;
    std::string dataError; // why the data connection ended early
    bool certificateRefused = false;
    auto startTls = [&]() {
        if (!tls)
            phase = Phase::Sending;
        else
            phase = startDataTls(data, dataError) ? Phase::Handshake : Phase::Gone;
    };
    // Held back: the TLS handshake is data on the connection too.
    bool tlsStarted = false;
    auto mayStart = [&] { return !holdData || preliminary; };
    if (phase == Phase::Handshake && mayStart()) {
        startTls();
        tlsStarted = true;
    }

    // No bigger than the file: a small file does not pay for a large buffer.
    std::vector<char> buf(static_cast<std::size_t>(std::clamp<std::int64_t>(size, 1, Chunk)));
    std::size_t bufLen = 0, bufOff = 0;
    std::int64_t sent = 0;
    bool fileEnded = false;
    bool gotFinal = false;
    Reply final;
    while (true) {
        // Replies first: a refusal ends the store wherever it is.
        while (!gotFinal) {
            Reply r;
            bool got = false;
            s = control_.poll(r, got);
            if (s != Io::Ok)
                return broken(s);
            if (!got)
                break;
            if (r.preliminary()) {
                preliminary = true;
            } else {
                final = std::move(r);
                gotFinal = true;
            }
        }
        if (!gotFinal && phase == Phase::Handshake && !tlsStarted && mayStart()) {
            startTls();
            tlsStarted = true;
        }
        if (gotFinal) {
            const bool complete = phase == Phase::Closing && sent == size;
            data.close();
            if (final.positive() && complete)
                return true;
            // A certificate we refused is the cause whatever the server then
            // says; otherwise a refusal of the store explains the broken data
            // connection (servers reset it when they refuse).
            if (!dataError.empty() && (certificateRefused || final.positive())) {
                // A refused certificate will be refused again: no retry.
                if (certificateRefused)
                    c.fail(dataError);
                else
                    dataFailure(dataError);
                return false;
            }
            if (final.positive()) {
                dataFailure("The server ended the store after " + std::to_string(sent) + " of " +
                            std::to_string(size) + " bytes (" + final.last() + ")");
                return false;
            }
            c.fail(final.last(), final.code);
            dataFailed_ = final.code == 425 || final.code == 426;
            return false;
        }

        pollfd fds[2];
        int n = 0;
        fds[n++] = {control_.ch.fd(), POLLIN, 0};
        switch (phase) {
        case Phase::Accepting:
            fds[n++] = {listener, POLLIN, 0};
            break;
        case Phase::Handshake:
            if (tlsStarted)
                fds[n++] = {data.fd(), data.events(), 0};
            break;
        case Phase::Sending:
            if (mayStart())
                fds[n++] = {data.fd(), data.events(), 0};
            break;
        case Phase::Closing:
            if (data.open())
                fds[n++] = {data.fd(), POLLIN, 0};
            break;
        case Phase::Gone:
            break;
        }
        s = link_.wait(fds, n);
        if (s != Io::Ok)
            return broken(s);
        if (n < 2 || fds[1].revents == 0)
            continue;

        switch (phase) {
        case Phase::Accepting: {
            const int in = sock::accept(listener);
            if (in >= 0) {
                data.adopt(in);
                link_.touch();
                startTls();
            }
            break;
        }
        case Phase::Handshake: {
            std::string err;
            const Io h = data.stepTls(err);
            if (h == Io::Ok) {
                phase = Phase::Sending;
            } else if (h == Io::Failed) {
                const TPeerTrust seen = c.trust;
                certificateRefused = !seen.Problem.empty();
                if (certificateRefused)
                    dataError = "Certificate of " + c.at.where +
                                " refused on the data connection: " + seen.Problem + " (" +
                                seen.Subject + ", SHA-256 " + seen.Fingerprint + ")";
                else
                    dataError = "TLS handshake on the data connection failed" +
                                (err.empty() ? "" : ": " + err);
                c.trust = TPeerTrust{};
                data.close();
                phase = Phase::Gone;
            } else {
                link_.touch();
            }
            break;
        }
        case Phase::Sending: {
            // Push until the socket is full; then look at the replies again.
            for (int round = 0; round < 32; ++round) {
                if (bufOff == bufLen && !fileEnded) {
                    const std::int64_t left = size - sent;
                    ssize_t got = 0;
                    if (left > 0) {
                        got = sys::ReadUploadFile(fd, buf.data(),
                                                  static_cast<std::size_t>(std::min<std::int64_t>(
                                                      left, static_cast<std::int64_t>(buf.size()))));
                    }
                    if (got < 0) {
                        readErrno_ = errno;
                        dataError = "Cannot read " + c.q.LocalFileName + ": " + strerror(errno);
                        resetClose(data);
                        phase = Phase::Gone;
                        break;
                    }
                    bufOff = 0;
                    bufLen = static_cast<std::size_t>(got);
                    if (got == 0)
                        fileEnded = true;
                }
                if (bufOff == bufLen && fileEnded) {
                    if (sent != size) {
                        dataError = "Cannot read " + c.q.LocalFileName +
                                    ": it became shorter while it was sent";
                        resetClose(data);
                        phase = Phase::Gone;
                        break;
                    }
                    const Io w = data.shutdownWrite();
                    if (w == Io::Aborted || w == Io::TimedOut)
                        return broken(w);
                    phase = Phase::Closing;
                    break;
                }
                const ssize_t w = data.writeSome(buf.data() + bufOff, bufLen - bufOff);
                if (w == -1)
                    break;
                if (w < 0) {
                    dataError = "The data connection broke: " + data.lastError();
                    data.close();
                    phase = Phase::Gone;
                    break;
                }
                bufOff += static_cast<std::size_t>(w);
                sent += w;
                stored_ += w;
                if (c.q.OnProgress)
                    c.q.OnProgress(stored_, stored_ - sent + size);
                if (sent == size && !fileEnded && bufOff == bufLen)
                    fileEnded = true; // the size the store began with
            }
            break;
        }
        case Phase::Closing: {
            // Read what the server still sends (TLS tickets, close_notify)
            // until it closes: unread bytes would turn our close into a reset.
            char sink[4096];
            while (true) {
                const ssize_t r = data.readSome(sink, sizeof sink);
                if (r > 0)
                    continue;
                if (r != -1)
                    data.close();
                break;
            }
            break;
        }
        case Phase::Gone:
            break;
        }
    }
}

bool Wire::exchange(const std::vector<std::string>& commands, std::vector<Reply>& replies,
                    bool passiveBehind) {
    replies.clear();
    if (!ready())
        return false;
    prefetchedPort_ = 0;
    passiveBehind = passiveBehind && c.q.Passive && !epsvRefused_;
    std::vector<std::string> all = commands;
    if (passiveBehind)
        all.push_back("EPSV");
    Io s = control_.send(all);
    while (s == Io::Ok && replies.size() < all.size()) {
        Reply r;
        s = answer(r);
        if (s == Io::Ok)
            replies.push_back(std::move(r));
    }
    if (s != Io::Ok)
        return broken(s);
    if (passiveBehind) {
        if (replies.back().code == 229)
            prefetchedPort_ = epsvPort(replies.back().last());
        replies.pop_back();
    }
    return true;
}

// The command's data connection is read to its end while the control
// connection is watched for the final reply, as a store's is.
bool Wire::receive(const std::string& command, std::string& out) {
    out.clear();
    dataFailed_ = false;
    if (!ready())
        return false;
    Channel data(link_);
    int listener = -1;
    auto done = [&](bool ok) {
        if (listener >= 0) {
            link_.untrack(listener);
            sock::close(listener);
        }
        return ok;
    };
    bool sent = false, hold = false;
    if (!openData(data, listener, {}, nullptr, command, sent, hold))
        return done(false);
    Io s = sent ? Io::Ok : control_.send({command});
    if (s != Io::Ok)
        return done(broken(s));
    const bool tls = isTls(c.at.scheme);
    std::string dataError;
    bool accepted = listener < 0, handshaken = !tls, ended = false, gotFinal = false;
    if (accepted && tls && !startDataTls(data, dataError))
        ended = true;
    Reply final;
    while (!(gotFinal && (ended || !final.positive()))) {
        while (!gotFinal) {
            Reply r;
            bool got = false;
            s = control_.poll(r, got);
            if (s != Io::Ok)
                return done(broken(s));
            if (!got)
                break;
            if (!r.preliminary()) {
                final = std::move(r);
                gotFinal = true;
            }
        }
        if (gotFinal && (ended || !final.positive()))
            break;
        pollfd fds[2] = {{control_.ch.fd(), POLLIN, 0}, {-1, 0, 0}};
        int n = 1;
        if (!accepted)
            fds[n++] = {listener, POLLIN, 0};
        else if (!ended)
            fds[n++] = {data.fd(), handshaken ? short(POLLIN) : data.events(), 0};
        s = link_.wait(fds, n);
        if (s != Io::Ok)
            return done(broken(s));
        if (n < 2 || fds[1].revents == 0)
            continue;
        if (!accepted) {
            const int in = sock::accept(listener);
            if (in >= 0) {
                data.adopt(in);
                accepted = true;
                if (tls && !startDataTls(data, dataError))
                    ended = true;
            }
        } else if (!handshaken) {
            std::string err;
            const Io h = data.stepTls(err);
            if (h == Io::Ok) {
                handshaken = true;
            } else if (h == Io::Failed) {
                dataError =
                    "TLS handshake on the data connection failed" + (err.empty() ? "" : ": " + err);
                data.close();
                ended = true;
            }
        } else {
            char buf[65536];
            while (true) {
                const ssize_t r = data.readSome(buf, sizeof buf);
                if (r > 0 && out.size() + static_cast<std::size_t>(r) > ListingLimit) {
                    dataError = "The server sent more than " + std::to_string(ListingLimit >> 20) +
                                " MiB for " + command;
                    resetClose(data);
                    ended = true;
                    break;
                }
                if (r > 0) {
                    out.append(buf, static_cast<std::size_t>(r));
                    continue;
                }
                if (r == 0) {
                    data.close();
                    ended = true;
                } else if (r == -2) {
                    dataError = "The data connection broke: " + data.lastError();
                    data.close();
                    ended = true;
                }
                break;
            }
        }
    }
    data.close();
    if (final.positive() && dataError.empty())
        return done(true);
    if (!final.positive())
        c.fail(final.last(), final.code);
    else
        dataFailure(dataError);
    dataFailed_ = dataFailed_ || final.code == 425 || final.code == 426;
    return done(false);
}

// --- the held connection

void Wire::hold(std::chrono::milliseconds keepAlive, std::chrono::milliseconds closeAfter) {
    stopKeeper(Stop::Resume);
    if (state_ != State::Ready) {
        drop();
        return;
    }
    prefetchedPort_ = 0; // stale by the time the next pass comes
    quiet_ = true;
    {
        std::lock_guard lock(keeperMutex_);
        stop_ = Stop::None;
        held_ = true;
        sock::wakeDrain(wakeKeeper_);
    }
    try {
        // The settings may change for the next pass meanwhile: the keeper
        // reads none of them.
        keeper_ = std::thread([this, keepAlive, closeAfter, limit = c.timeout()] {
            keep(keepAlive, closeAfter, limit);
        });
    } catch (const std::system_error&) {
        {
            std::lock_guard lock(keeperMutex_);
            held_ = false;
        }
        quiet_ = false;
        quit();
    }
}

void Wire::release() {
    std::lock_guard lock(keeperMutex_);
    if (stop_ == Stop::None)
        stop_ = Stop::Release;
    sock::wakeSignal(wakeKeeper_);
}

void Wire::stopKeeper(Stop how) {
    if (!keeper_.joinable())
        return;
    {
        std::lock_guard lock(keeperMutex_);
        if (stop_ == Stop::None)
            stop_ = how;
    }
    sock::wakeSignal(wakeKeeper_);
    keeper_.join();
    std::lock_guard lock(keeperMutex_);
    held_ = false;
    quiet_ = false;
}

// The keeper thread; the pass thread waits for it to end before it touches
// the connection again.
void Wire::keep(std::chrono::milliseconds keepAlive, std::chrono::milliseconds closeAfter,
                std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + closeAfter;
    auto goodbye = [this, limit] {
        // Bounded: nobody waits for this answer but the closing program.
        link_.start(std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(2)));
        Reply r;
        sendAndReply("QUIT", r); // whatever it says, the connection goes
        drop();
    };
    while (true) {
        const auto now = Clock::now();
        const auto next = std::min(now + keepAlive, until);
        pollfd p[2] = {{control_.ch.fd(), POLLIN, 0}, {wakeKeeper_, POLLIN, 0}};
        const int wait = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
        const int r = sock::poll(p, 2, std::max(wait, 0));
        Stop how;
        {
            std::lock_guard lock(keeperMutex_);
            how = stop_;
        }
        if (how == Stop::Resume)
            return;
        if (how == Stop::Release || Clock::now() >= until)
            return goodbye();
        if (r > 0 && p[0].revents) {
            // The server spoke unasked (421) or closed: the connection is gone.
            drop();
            return;
        }
        if (r < 0 && sock::lastError() != EINTR) {
            drop();
            return;
        }
        if (Clock::now() >= next) {
            link_.start(limit);
            Reply noop;
            // Any answer but a goodbye will do: the command resets the
            // server's idle clock whatever it says of NOOP.
            if (sendAndReply("NOOP", noop) != Io::Ok || noop.code == 421) {
                drop();
                return;
            }
        }
    }
}

bool Wire::resume() {
    if (!keeper_.joinable())
        return false;
    stopKeeper(Stop::Resume);
    if (state_ != State::Ready)
        return false;
    if (key_ != heldKey()) {
        // Another server or login: the held one says goodbye first.
        link_.start(std::min<std::chrono::milliseconds>(c.timeout(), std::chrono::seconds(2)));
        quitting_ = true;
        quiet_ = true;
        Reply r;
        sendAndReply("QUIT", r);
        quiet_ = false;
        quitting_ = false;
        drop();
        return false;
    }
    // Anything to read now is the server's goodbye (421) or its close.
    pollfd p{control_.ch.fd(), POLLIN, 0};
    if (sock::poll(&p, 1, 0) != 0 || (control_.ch.ssl() && SSL_pending(control_.ch.ssl()) > 0)) {
        drop();
        return false;
    }
    link_.clearAbort();
    say("Using the connection to " + c.at.where + " kept open since the last pass");
    return true;
}

bool Wire::quit() {
    if (!ready()) {
        drop();
        return false;
    }
    Reply r;
    quitting_ = true;
    const Io s = sendAndReply("QUIT", r);
    if (s != Io::Ok) {
        broken(s);
        quitting_ = false;
        drop();
        return false;
    }
    quitting_ = false;
    closeControl();
    setState(State::Closed);
    if (r.code / 100 != 2) {
        c.fail(r.last(), r.code >= 400 ? r.code : 0);
        return false;
    }
    return true;
}

} // namespace ftp::detail

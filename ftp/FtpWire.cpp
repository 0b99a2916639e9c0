// The control connection of our own dialogue: connect, TLS, login, the
// commands answered on it alone, and what becomes of it when it breaks or
// falls out of step. Stores and listings: FtpWireStore.cpp; the connection
// held between passes: FtpWireHold.cpp.
#include "ftp/FtpWire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "ftp/FtpSocket.h"

namespace ftp::detail {

namespace {

bool isIpLiteral(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &a6) == 1;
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
    // Not connected from before the server can see the close: whoever hears
    // of the close and asks then must not be told otherwise.
    connected_ = false;
    closeControl();
    setState(State::Closed);
}

bool Wire::ready() {
    if (link_.aborted()) {
        c.fail("Aborted");
        return false;
    }
    if (state_ != State::Ready) {
        // The loss's own cause, when the operation that met it is still the
        // one reported, says more.
        if (state_ != State::Broken || c.failure != TFailure::fLost)
            c.fail(state_ == State::Broken ? "Not connected (connection to " + c.at.where + " lost)"
                                           : "Not connected");
        return false;
    }
    link_.start(c.timeout());
    c.trust = TPeerTrust{};
    tls_.newOperation();
    // A reply to nothing since the last operation: nothing of this one has
    // gone yet, so a fresh connection serves it.
    if (const Io q = control_.quiet(); q != Io::Ok) {
        if (q != Io::Failed || !control_.outOfStep())
            return broken(q);
        say("Connection closed: " + control_.why());
        closeControl();
        setState(State::Broken);
        restart();
        if (state_ != State::Ready)
            return false;
        link_.start(c.timeout());
    }
    return true;
}

bool Wire::broken(Io why) {
    // Quit() says "Connection closed" itself.
    const bool wasReady = state_ == State::Ready && !quitting_;
    const bool aborted = why == Io::Aborted || link_.aborted();
    // Commands sent ahead that a server lost or answered out of turn: they
    // go one at a time from now on.
    const bool aheadLost = !aborted && !oneAtATime_ &&
                           ((why == Io::Failed && control_.outOfStep() &&
                             control_.aheadAtFault() > 0) ||
                            (why == Io::TimedOut && control_.unansweredAhead()));
    if (aborted) {
        c.fail("Aborted");
        if (wasReady)
            say("Connection aborted");
    } else if (why == Io::TimedOut) {
        say("Timeout: no progress for " + std::to_string(c.timeout().count()) + " s");
        c.fail("426 Timeout", 0, TFailure::fTimeout);
        if (wasReady)
            say("Connection closed");
    } else if (!control_.goodbye().empty()) {
        // Among commands sent ahead, the server's goodbye is the cause of
        // what fails after it.
        c.fail("Connection to " + c.at.where + " closed by the server: " + control_.goodbye(), 421,
               TFailure::fLost);
        if (wasReady)
            say("Connection closed");
    } else if (why == Io::Failed && !control_.why().empty()) {
        c.fail("Connection to " + c.at.where + " closed: " + control_.why(), 0, TFailure::fLost);
        if (wasReady)
            say("Connection closed");
    } else {
        c.fail("Connection to " + c.at.where + " lost" +
                   (control_.why().empty() ? std::string() : " (" + control_.why() + ")"),
               0, TFailure::fLost);
        if (wasReady)
            say("Connection closed");
    }
    closeControl();
    setState(state_ == State::Closed ? State::Closed : State::Broken);
    if (aheadLost) {
        oneAtATime_ = true;
        say("The server " + c.at.where +
            " does not take commands sent ahead: one command at a time from now on");
    }
    // Out of step, a connection in use starts afresh: the operation fails,
    // and the same operation tried again may work.
    // (A silent server is let be: another try would wait as long.)
    if (wasReady && !aborted && why == Io::Failed && control_.outOfStep())
        restart();
    return false;
}

void Wire::restart() {
    const std::string error = c.error;
    const int code = c.errorCode;
    const TFailure failure = c.failure;
    say("Connecting to " + c.at.where + " again");
    if (connect()) {
        c.error = error;
        c.errorCode = code;
        c.failure = failure;
        dataFailed_ = true;
    }
}

// An operation that left replies owed (a passive reply that named no port,
// with the store sent behind it): they would answer the next commands.
bool Wire::settled(bool ok) {
    if (state_ == State::Ready && control_.waiting() > 0) {
        const std::string error = c.error;
        const int code = c.errorCode;
        say("Connection closed: " + std::to_string(control_.waiting()) +
            " replies still to come would answer other commands");
        closeControl();
        setState(State::Broken);
        c.fail(error, code);
        restart();
        return false;
    }
    return ok;
}

// A reply that refuses: its line and code are the failure.
bool Wire::refusedBy(const Reply& r) {
    c.fail(r.last(), r.code, r.code == 530 ? TFailure::fLoginRefused : TFailure::fOther);
    return false;
}

Io Wire::answer(Reply& r) {
    while (true) {
        const Io s = control_.reply(r);
        if (s != Io::Ok || !r.preliminary())
            return s;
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
    if (key_ != stepKey_) {
        stepKey_ = key_;
        oneAtATime_ = false;
        trial_ = false;
        trialsWorked_ = 0;
    }
    oneAtATime_ = oneAtATime_ || c.q.OneCommandAtATime;
    control_.oneAtATime(oneAtATime_);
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
    control_.expect("");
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
        // Bytes after the 234 were sent in clear: served as replies after
        // the handshake, anyone on the way could speak for the server.
        if (control_.unasked()) {
            c.fail("The server " + c.at.where +
                       " sent data after accepting TLS; nothing secret was sent",
                   0, TFailure::fTlsRefused);
            say("Connection closed: the server sent data after accepting TLS");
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
    return settled(true);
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

// The data connections of our own dialogue: a store (STOR, APPE) and a
// listing (LIST, MLSD), each with its passive or active connection, its TLS,
// and the control connection read throughout for the final reply.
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

// A close that the peer sees as a reset, not as the end of the file: a store
// cut on our side must not pass for a complete one.
void resetClose(Channel& ch) {
    if (!ch.open())
        return;
    sock::resetOnClose(ch.fd());
    ch.close();
}

} // namespace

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
    storeWithPassive_ = false;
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
        storeWithPassive_ = !oneAtATime_ && !trial_;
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
    storeWithPassive_ = storeSent && !oneAtATime_ && !trial_;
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
    // A store sent with its passive request that the server failed without
    // beginning it (no 1xx): the next one goes one command at a time; when
    // that works twice, all do from now on.
    const bool trial = trial_;
    if (trial)
        control_.oneAtATime(true);
    const bool ok = store(fd, size, remote, offset, ahead, aheadReplies);
    if (trial) {
        trial_ = false;
        control_.oneAtATime(oneAtATime_);
        // Twice, not once: a server short of a port for a moment refuses
        // one store the same way.
        if (ok && !oneAtATime_ && ++trialsWorked_ >= 2) {
            oneAtATime_ = true;
            control_.oneAtATime(true);
            say("The server " + c.at.where +
                " fails stores sent with their passive request: one command at a time from now on");
        }
    } else if (!ok && dataFailed_ && storeWithPassive_ && !storeBegun_ && !oneAtATime_ &&
               control_.waiting() == 0) {
        trial_ = true;
    }
    return settled(ok);
}

bool Wire::store(int fd, std::int64_t size, const std::string& remote, std::int64_t offset,
                 const std::vector<std::string>& ahead, std::vector<Reply>* aheadReplies) {
    dataFailed_ = false;
    storeBegun_ = false;
    Channel data(link_);
    int listener = -1;
    const std::string command = (offset > 0 ? "APPE " : "STOR ") + remote;
    bool storeSent = false, holdData = false;
    const bool ok =
        openData(data, listener, ahead, aheadReplies, command, storeSent, holdData) &&
        transfer(data, listener, fd, size - offset, storeSent ? std::string() : command, holdData);
    if (listener >= 0) {
        link_.untrack(listener);
        sock::close(listener);
    }
    return ok;
}

int Wire::acceptData(int listener) {
    bool foreign = false;
    const int in = acceptFromPeer(listener, control_.ch.fd(), foreign);
    if (foreign)
        say("A data connection from another address than the server's was refused");
    return in;
}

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

void Wire::legStart(DataLeg& leg) {
    leg.tlsStarted = true;
    if (!isTls(c.at.scheme))
        leg.phase = DataLeg::Phase::Open;
    else
        leg.phase = startDataTls(leg.ch, leg.error) ? DataLeg::Phase::Handshake
                                                    : DataLeg::Phase::Gone;
}

pollfd Wire::legWait(const DataLeg& leg) const {
    if (leg.phase == DataLeg::Phase::Accepting)
        return {leg.listener, POLLIN, 0};
    if (leg.phase == DataLeg::Phase::Handshake && leg.tlsStarted)
        return {leg.ch.fd(), leg.ch.events(), 0};
    return {-1, 0, 0};
}

void Wire::legStep(DataLeg& leg) {
    if (leg.phase == DataLeg::Phase::Accepting) {
        const int in = acceptData(leg.listener);
        if (in >= 0) {
            leg.ch.adopt(in);
            link_.touch();
            legStart(leg);
        }
        return;
    }
    std::string err;
    const Io h = leg.ch.stepTls(err);
    if (h == Io::Ok) {
        leg.phase = DataLeg::Phase::Open;
    } else if (h == Io::Failed) {
        const TPeerTrust seen = c.trust;
        leg.certificateRefused = !seen.Problem.empty();
        if (leg.certificateRefused)
            leg.error = "Certificate of " + c.at.where + " refused on the data connection: " +
                        seen.Problem + " (" + seen.Subject + ", SHA-256 " + seen.Fingerprint + ")";
        else
            leg.error =
                "TLS handshake on the data connection failed" + (err.empty() ? "" : ": " + err);
        c.trust = TPeerTrust{};
        leg.ch.close();
        leg.phase = DataLeg::Phase::Gone;
    } else {
        link_.touch();
    }
}

// From STOR to its final reply. The control connection is read throughout:
// a refusal may come at any point, and it ends the store at once.
bool Wire::transfer(Channel& data, int listener, int fd, std::int64_t size,
                    const std::string& command, bool holdData) {
    using Phase = DataLeg::Phase;
    Io s = command.empty() ? Io::Ok : control_.send({command});
    if (s != Io::Ok)
        return broken(s);
    bool preliminary = false; // the store's 1xx reply has come
    DataLeg leg(data, listener);
    Phase& phase = leg.phase;
    // Held back: the TLS handshake is data on the connection too.
    auto mayStart = [&] { return !holdData || preliminary; };
    if (phase == Phase::Handshake && mayStart())
        legStart(leg);

    // No bigger than the file: a small file does not pay for a large buffer.
    Outgoing out{std::vector<char>(
        static_cast<std::size_t>(std::clamp<std::int64_t>(size, 1, Chunk)))};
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
                preliminary = storeBegun_ = true;
            } else {
                final = std::move(r);
                gotFinal = true;
            }
        }
        if (!gotFinal && phase == Phase::Handshake && !leg.tlsStarted && mayStart())
            legStart(leg);
        if (gotFinal) {
            data.close();
            return storeEnded(final, leg, out.sent, size);
        }

        pollfd fds[2];
        int n = 0;
        fds[n++] = {control_.ch.fd(), POLLIN, 0};
        switch (phase) {
        case Phase::Accepting:
        case Phase::Handshake:
            if (const pollfd w = legWait(leg); w.fd >= 0)
                fds[n++] = w;
            break;
        case Phase::Open:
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
        case Phase::Accepting:
        case Phase::Handshake:
            legStep(leg);
            break;
        case Phase::Open:
            if (!push(leg, fd, size, out))
                return false;
            break;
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

// The file's next bytes onto the data connection, until its socket is full
// (the replies are looked at again then); at the end, the write side is
// closed. False when the control connection broke meanwhile.
bool Wire::push(DataLeg& leg, int fd, std::int64_t size, Outgoing& out) {
    if (out.sent == 0 && out.len == 0)
        sock::boundSendBuffer(leg.ch.fd(), size);
    for (int round = 0; round < 32; ++round) {
        if (out.off == out.len && !out.ended) {
            const std::int64_t left = size - out.sent;
            ssize_t got = 0;
            if (left > 0) {
                got = sys::ReadUploadFile(fd, out.buf.data(),
                                          static_cast<std::size_t>(std::min<std::int64_t>(
                                              left, static_cast<std::int64_t>(out.buf.size()))));
            }
            if (got < 0) {
                readErrno_ = errno;
                leg.error = "Cannot read " + c.q.LocalFileName + ": " + strerror(errno);
                resetClose(leg.ch);
                leg.phase = DataLeg::Phase::Gone;
                break;
            }
            out.off = 0;
            out.len = static_cast<std::size_t>(got);
            if (got == 0)
                out.ended = true;
        }
        if (out.off == out.len && out.ended) {
            if (out.sent != size) {
                leg.error = "Cannot read " + c.q.LocalFileName +
                            ": it became shorter while it was sent";
                resetClose(leg.ch);
                leg.phase = DataLeg::Phase::Gone;
                break;
            }
            const Io w = leg.ch.shutdownWrite();
            if (w == Io::Aborted || w == Io::TimedOut)
                return broken(w);
            leg.phase = DataLeg::Phase::Closing;
            break;
        }
        const ssize_t w = leg.ch.writeSome(out.buf.data() + out.off, out.len - out.off);
        if (w == -1)
            break;
        if (w < 0) {
            leg.error = "The data connection broke: " + leg.ch.lastError();
            leg.ch.close();
            leg.phase = DataLeg::Phase::Gone;
            break;
        }
        out.off += static_cast<std::size_t>(w);
        out.sent += w;
        stored_ += w;
        if (c.q.OnProgress)
            c.q.OnProgress(stored_, stored_ - out.sent + size);
        if (out.sent == size && !out.ended && out.off == out.len)
            out.ended = true; // the size the store began with
    }
    return true;
}

// What the final reply of a store makes of it, with what went on the data
// connection.
bool Wire::storeEnded(const Reply& final, const DataLeg& leg, std::int64_t sent,
                      std::int64_t size) {
    const bool complete = leg.phase == DataLeg::Phase::Closing && sent == size;
    if (final.positive() && complete)
        return true;
    // A certificate we refused is the cause whatever the server then says;
    // otherwise a refusal of the store explains the broken data connection
    // (servers reset it when they refuse).
    if (!leg.error.empty() && (leg.certificateRefused || final.positive())) {
        // A refused certificate will be refused again: no retry.
        if (leg.certificateRefused)
            c.fail(leg.error);
        else
            dataFailure(leg.error);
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
        return done(settled(false));
    Io s = sent ? Io::Ok : control_.send({command});
    if (s != Io::Ok)
        return done(broken(s));
    using Phase = DataLeg::Phase;
    DataLeg leg(data, listener);
    std::string& dataError = leg.error;
    if (leg.phase == Phase::Handshake)
        legStart(leg);
    bool gotFinal = false;
    Reply final;
    auto ended = [&] { return leg.phase == Phase::Gone; };
    while (!(gotFinal && (ended() || !final.positive()))) {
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
        if (gotFinal && (ended() || !final.positive()))
            break;
        pollfd fds[2] = {{control_.ch.fd(), POLLIN, 0}, {-1, 0, 0}};
        int n = 1;
        if (leg.phase == Phase::Open)
            fds[n++] = {data.fd(), POLLIN, 0};
        else if (const pollfd w = legWait(leg); w.fd >= 0)
            fds[n++] = w;
        s = link_.wait(fds, n);
        if (s != Io::Ok)
            return done(broken(s));
        if (n < 2 || fds[1].revents == 0)
            continue;
        if (leg.phase != Phase::Open) {
            legStep(leg);
            continue;
        }
        char buf[65536];
        while (true) {
            const ssize_t r = data.readSome(buf, sizeof buf);
            if (r > 0 && out.size() + static_cast<std::size_t>(r) > ListingLimit) {
                dataError = "The server sent more than " + std::to_string(ListingLimit >> 20) +
                            " MiB for " + command;
                resetClose(data);
                leg.phase = Phase::Gone;
                break;
            }
            if (r > 0) {
                out.append(buf, static_cast<std::size_t>(r));
                continue;
            }
            if (r == 0) {
                data.close();
                leg.phase = Phase::Gone;
            } else if (r == -2) {
                dataError = "The data connection broke: " + data.lastError();
                data.close();
                leg.phase = Phase::Gone;
            }
            break;
        }
    }
    data.close();
    if (final.positive() && dataError.empty())
        return done(settled(true));
    if (!final.positive())
        c.fail(final.last(), final.code);
    else
        dataFailure(dataError);
    dataFailed_ = dataFailed_ || final.code == 425 || final.code == 426;
    return done(settled(false));
}

} // namespace ftp::detail

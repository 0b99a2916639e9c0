/*
 * Pairs the server's replies with the commands sent, by way of one queue. send() first makes sure
 * nothing stray has come, then queues the commands and writes them. reply() alternates poll() with
 * the link's wait; poll() feeds received bytes to the reader and lets take() judge each whole
 * reply against the head of the queue. A failure leaves its reason in why_.
 */
#include "ftp/FtpControl.h"

#include "ftp/FtpMasking.h"

namespace ftp::detail {

Io Control::write(const std::vector<std::string>& commands) {
    std::string bytes;
    for (const auto& c : commands) {
        display_("> " + shownCommand(c));
        bytes += c;
        bytes += "\r\n";
    }
    return ch.writeAll(bytes, why_);
}

bool Control::unasked() {
    // Bytes already read come first, since the socket no longer shows them. Under TLS only
    // decrypted bytes count: what waits on the socket may be TLS's own records, such as session
    // tickets.
    if (!reader_.empty())
        return true;
    if (!ch.open())
        return false;
    if (SSL* ssl = ch.ssl())
        return SSL_pending(ssl) > 0;
    // Readable now: bytes are waiting (or the server has gone, as useless).
    pollfd p{ch.fd(), POLLIN, 0};
    return sock::poll(&p, 1, 0) > 0;
}

Io Control::quiet() {
    why_.clear();
    outOfStep_ = false;
    // With a command still waiting, whatever arrives may be its answer, so nothing is read or
    // judged here.
    if (!queue_.empty())
        return Io::Ok;
    // Whatever came since the last reply answers nothing we sent (a stray
    // 226 aside, passed over in take()).
    Reply stray;
    bool got = false;
    const Io p = poll(stray, got);
    // With an empty queue take() itself fails on a whole reply; bytes left in the reader are the
    // start of one, which is just as much out of step.
    if (p != Io::Ok || !reader_.empty()) {
        if (p == Io::Ok) {
            outOfStep_ = true;
            why_ = "the server sent a reply to no command";
            return Io::Failed;
        }
        return p;
    }
    return Io::Ok;
}

Io Control::send(const std::vector<std::string>& commands) {
    if (const Io q = quiet(); q != Io::Ok)
        return q;
    std::vector<std::string> now;
    for (const auto& c : commands) {
        // One at a time, A, B and C on an empty queue send only A. B and C are stored whole,
        // unsent, and take() writes each once the one before it has its final reply.
        const bool go = !oneAtATime_ || (queue_.empty() && now.empty());
        queue_.push_back({go ? verbOf(c) : c, go, go && unanswered() > 0});
        if (go)
            now.push_back(c);
    }
    return now.empty() ? Io::Ok : write(now);
}

Io Control::outOfStepBy(const Reply& r, const std::string& verb) {
    outOfStep_ = true;
    const std::size_t sent = unanswered();
    // The head of the queue is the command judged, so three sent and unanswered give 2. The test
    // for 0 keeps the unsigned count from wrapping.
    aheadAtFault_ = sent > 0 ? sent - 1 : 0;
    why_ = queue_.empty() ? "the server sent a reply to no command (" + r.last() + ")"
                          : "the reply \"" + r.last() + "\" does not answer " +
                                (verb.empty() ? std::string("the connection") : verb);
    return Io::Failed;
}

Io Control::take(Reply& out, bool& got) {
    got = false;
    while (true) {
        std::vector<std::string> shown;
        bool bad = false;
        const bool whole = reader_.next(out, shown, bad);
        for (const auto& l : shown)
            display_("< " + l);
        if (bad) {
            why_ = reader_.badWhy();
            return Io::Failed;
        }
        if (!whole)
            return Io::Ok;
        const std::string verb = queue_.empty() ? std::string() : queue_.front().command;
        // A data connection closed without a transfer (ours, after a store
        // the server refused) is answered by some servers with a "226" of
        // its own: shown and passed over.
        if ((out.code == 226 || out.code == 225) && (queue_.empty() || !isTransfer(verb)))
            continue;
        if (out.code == 421)
            goodbye_ = out.last();
        if (queue_.empty() || !replyFits(verb, out.code))
            return outOfStepBy(out, verb);
        // A preliminary reply, such as the 150 before a transfer, leaves its command at the head
        // to wait for the final one.
        if (!out.preliminary()) {
            queue_.pop_front();
            if (!queue_.empty() && !queue_.front().sent) {
                Waiting& next = queue_.front();
                const std::string command = std::move(next.command);
                next = {verbOf(command), true};
                const Io w = write({command});
                if (w != Io::Ok)
                    return w;
            }
        }
        got = true;
        return Io::Ok;
    }
}

Io Control::poll(Reply& out, bool& got) {
    while (true) {
        // Replies already buffered are used up before the channel is read: one read can bring
        // several.
        const Io t = take(out, got);
        if (t != Io::Ok || got)
            return t;
        char buf[16384];
        const ssize_t n = ch.readSome(buf, sizeof buf);
        if (n == -1)
            return Io::Ok; // nothing more for now
        if (n <= 0) {
            why_ = n == 0 ? "closed by the server" : ch.lastError();
            // abort() shuts the socket down, which looks like the server closing; the flag tells
            // the two apart.
            return link_.aborted() ? Io::Aborted : Io::Closed;
        }
        reader_.feed(buf, static_cast<size_t>(n));
    }
}

Io Control::reply(Reply& out) {
    while (true) {
        bool got = false;
        const Io p = poll(out, got);
        if (p != Io::Ok)
            return p;
        if (got)
            return Io::Ok;
        pollfd f{ch.fd(), ch.events(), 0};
        const Io w = link_.wait(&f, 1);
        if (w != Io::Ok)
            return w;
    }
}

} // namespace ftp::detail

/*
 * Commands go out as one block, and replies are cut one at a time from a reader that keeps
 * leftover bytes between calls. reply() loops over poll(), which drains the channel without
 * waiting, and sleeps in the link's wait only when no whole reply has come in.
 */
#include "ftp/FtpControl.h"

#include "ftp/FtpMasking.h"

namespace ftp::detail {

Io Control::send(const std::vector<std::string>& commands) {
    std::string bytes;
    for (const auto& c : commands) {
        display_("> " + shownCommand(c));
        bytes += c;
        bytes += "\r\n";
    }
    why_.clear();
    const Io r = ch.writeAll(bytes, why_);
    return r;
}

bool Control::takeBuffered(Reply& out, bool& bad) {
    std::vector<std::string> shown;
    const bool got = reader_.next(out, shown, bad);
    for (const auto& l : shown)
        display_("< " + l);
    return got;
}

Io Control::poll(Reply& out, bool& got) {
    bool bad = false;
    // Buffered bytes come first: one read may bring several replies to pipelined commands, and
    // waiting on the socket for a reply already read could last until the wait gives up.
    got = takeBuffered(out, bad);
    while (!got && !bad) {
        char buf[16384];
        const ssize_t n = ch.readSome(buf, sizeof buf);
        // -1 means nothing to read yet, so it must be tested before n <= 0, where 0 is the
        // server's close and lower values are errors.
        if (n == -1)
            break; // nothing more for now
        if (n <= 0) {
            why_ = n == 0 ? "closed by the server" : ch.lastError();
            return link_.aborted() ? Io::Aborted : Io::Closed;
        }
        reader_.feed(buf, static_cast<size_t>(n));
        got = takeBuffered(out, bad);
    }
    if (bad) {
        why_ = "the server sent a line that is no FTP reply";
        return Io::Failed;
    }
    return Io::Ok;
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

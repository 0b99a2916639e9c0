#pragma once
// The control connection of our own FTP dialogue: commands out (several in
// one write when the caller sends them ahead), replies in, each line shown
// as the right pane shows it ("> CMD", the PASS line masked, "< reply").
//
// Every command sent waits in one queue for its reply; each final reply
// answers the head of the queue and is judged by it alone (replyFits). A
// reply that fits no command waiting, or comes when none waits, means the
// dialogue is out of step: the reply fails, and the connection is of no
// further use. Private to ftp/.

#include "ftp/FtpLink.h"
#include "ftp/FtpReply.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace ftp::detail {

class Control {
public:
    using Display = std::function<void(const std::string&)>;
    Control(Link& link, Display display) : ch(link), link_(link), display_(std::move(display)) {}

    // Sends the commands in one write, each shown as it goes; one at a time
    // (see oneAtATime) each waits for the reply before it instead.
    Io send(const std::vector<std::string>& commands);
    // A reply that comes unasked for (the greeting): waited for as a
    // command's would be.
    void expect(const std::string& verb) { queue_.push_back({verb, true}); }
    // Waits for the next whole reply (preliminary ones included).
    Io reply(Reply& out);
    // Reads what has arrived without waiting; `got` when a reply is whole.
    // Ok while the connection stands.
    Io poll(Reply& out, bool& got);

    // Commands sent (or waiting to be sent) whose final reply has not come.
    std::size_t waiting() const { return queue_.size(); }
    // Of those, the ones already sent.
    std::size_t unanswered() const {
        std::size_t n = 0;
        for (const auto& w : queue_)
            n += w.sent ? 1 : 0;
        return n;
    }
    // One of those was sent while a reply was still owed.
    bool unansweredAhead() const {
        for (const auto& w : queue_)
            if (w.sent && w.ahead)
                return true;
        return false;
    }
    // No command goes before the last one's reply.
    void oneAtATime(bool on) { oneAtATime_ = on; }
    // The last failure was a reply out of step, with `ahead` commands sent
    // and unanswered besides the one it was judged against.
    bool outOfStep() const { return outOfStep_; }
    std::size_t aheadAtFault() const { return aheadAtFault_; }
    // Anything the server sent that no command has asked for yet: read
    // bytes, or bytes waiting on the socket. Never blocks.
    bool unasked();
    // Ok when nothing came since the last reply but the end of a transfer;
    // Failed (out of step) when a reply to nothing came, Closed when the
    // server has gone.
    Io quiet();

    // The server's 421 (it is closing the connection), once one came.
    const std::string& goodbye() const { return goodbye_; }

    void close() {
        ch.close();
        reader_.clear();
        queue_.clear();
        goodbye_.clear();
    }
    // What a failed send or reply leaves: the system's or TLS's reason, or
    // that the server sent something that is no reply or not this one.
    const std::string& why() const { return why_; }

    Channel ch;

private:
    struct Waiting {
        std::string command; // the verb alone once sent
        bool sent;
        bool ahead = false; // sent while a reply was still owed
    };
    // A whole reply already read, judged against the queue; `got` when one
    // is for the caller.
    Io take(Reply& out, bool& got);
    Io write(const std::vector<std::string>& commands);
    Io outOfStepBy(const Reply& r, const std::string& verb);

    Link& link_;
    Display display_;
    ReplyReader reader_;
    std::deque<Waiting> queue_;
    bool oneAtATime_ = false;
    bool outOfStep_ = false;
    std::size_t aheadAtFault_ = 0;
    std::string goodbye_;
    std::string why_;
};

} // namespace ftp::detail

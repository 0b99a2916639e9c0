/*
 * Plays a scripted FTP server on a thread of its own. That thread accepts a control connection,
 * greets, then reads a line, records it, looks up the script for its verb, and answers, moves data
 * or goes silent. Tests queue scripts and read results from other threads, so what both sides
 * touch is kept under mutex_, while inbuf_ and the data listener belong to the peer's thread until
 * it is joined. A transfer needs EPSV or PASV first, which opens a listener good for one transfer.
 * Waits for input are cut into short polls so that stop_ and deadline_ are noticed.
 */
#include "tests/support/ScriptedFtpPeer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

#include "tests/support/Sockets.h"

namespace testsupport {

namespace {

constexpr std::chrono::milliseconds kCloseGrace{50};

// Binds to port 0, so the kernel picks a free one, which getsockname then reports. The caller owns
// the descriptor returned.
int listenOn(int receiveBuffer, int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set on the listener so that the accepted socket's window starts small.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        close(fd);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Upper-cases the text before the first space, so "stor a.txt" finds the script for "STOR". The
// recorded line keeps the client's spelling, so count("STOR") does not match it.
std::string verbOf(const std::string& line) {
    std::string verb = line.substr(0, line.find(' '));
    std::transform(verb.begin(), verb.end(), verb.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return verb;
}

} // namespace

// The port is open before the thread starts, so a client may connect as soon as the constructor
// returns; it waits in the backlog until run() accepts it. port_ does not change afterwards, so it
// can be read without the lock.
ScriptedFtpPeer::ScriptedFtpPeer(ms maxLifetime) : deadline_(Clock::now() + maxLifetime) {
    listenFd_ = listenOn(0, port_);
    thread_ = std::thread([this] { run(); });
}

ScriptedFtpPeer::~ScriptedFtpPeer() {
    // The thread uses both listeners without a lock, so it must have ended before they are closed
    // here.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    closeData();
    if (listenFd_ >= 0)
        close(listenFd_);
}

// Scripts for one command are used up in the order queued, across connections. The key must be the
// upper-case verb, since that is what serve() looks up.
void ScriptedFtpPeer::on(const std::string& command, Action action) {
    std::lock_guard lock(mutex_);
    once_[command].push_back(std::move(action));
}

void ScriptedFtpPeer::always(const std::string& command, Action action) {
    std::lock_guard lock(mutex_);
    always_[command] = std::move(action);
}

std::vector<std::string> ScriptedFtpPeer::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

int ScriptedFtpPeer::count(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(commands_.begin(), commands_.end(),
                                          [&](const auto& c) { return c.starts_with(prefix); }));
}

int ScriptedFtpPeer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

int ScriptedFtpPeer::connectionsEnded() const {
    std::lock_guard lock(mutex_);
    return connectionsEnded_;
}

std::vector<ScriptedFtpPeer::Stored> ScriptedFtpPeer::stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

ScriptedFtpPeer::Clock::time_point ScriptedFtpPeer::lastDataReceived() const {
    std::lock_guard lock(mutex_);
    return lastData_;
}

// count() takes the lock afresh each round, so the peer's thread can record in between. It is
// asked before the clock, so commands already received give true even with a zero timeout.
bool ScriptedFtpPeer::waitFor(const std::string& prefix, int n, ms timeout) const {
    auto until = Clock::now() + timeout;
    while (count(prefix) < n) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(ms(5));
    }
    return true;
}

// A queued script is moved out and gone; a standing one is copied so that it serves again. Without
// either, out is reset to the defaults, because serve() reuses one Action and would otherwise
// carry over the last command's delay or close.
bool ScriptedFtpPeer::nextAction(const std::string& command, Action& out) {
    std::lock_guard lock(mutex_);
    auto q = once_.find(command);
    if (q != once_.end() && !q->second.empty()) {
        out = std::move(q->second.front());
        q->second.pop_front();
        return true;
    }
    auto a = always_.find(command);
    if (a != always_.end()) {
        out = a->second;
        return true;
    }
    out = Action{};
    return false;
}

void ScriptedFtpPeer::record(std::string line) {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(line));
}

// ::send may take only part of the text, so the rest goes out in further rounds. MSG_NOSIGNAL
// turns a write to a closed connection into an error instead of a SIGPIPE, which by default ends
// the process.
bool ScriptedFtpPeer::send(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Waits while still recording what the client sends; false when the peer is
// stopping or the control connection closed.
bool ScriptedFtpPeer::sleepFor(ms d, int ctrl) {
    auto until = Clock::now() + d;
    while (Clock::now() < until) {
        if (stop_ || Clock::now() >= deadline_)
            return false;
        refuseExtra(ctrl);
        std::this_thread::sleep_for(std::min<Clock::duration>(ms(5), until - Clock::now()));
    }
    return true;
}

// A second control connection while one is served is counted and closed at
// once, so a client that logs in again cannot go unnoticed. A client that
// closes the served connection and connects anew is no such case: both can
// arrive between two looks at the served connection, and the new one then
// waits in the backlog until the served one has ended.
void ScriptedFtpPeer::refuseExtra(int ctrl) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return;
    // The close is normally seen before the new connection's handshake ends;
    // the short wait covers a close still in flight on another CPU.
    pollfd c{ctrl, POLLRDHUP, 0};
    // Only a close is asked for, so commands waiting to be read do not end the wait. If the served
    // connection has closed, the newcomer is left in the backlog for run() to accept.
    if (poll(&c, 1, static_cast<int>(kCloseGrace.count())) > 0)
        return;
    int extra = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (extra < 0)
        return;
    {
        std::lock_guard lock(mutex_);
        ++connections_;
    }
    close(extra);
}

// Bytes past the first newline stay in inbuf_ for the next call, so USER and PASS arriving in one
// piece give two lines without another recv. A bare LF ends a line as well.
bool ScriptedFtpPeer::readLine(int ctrl, std::string& line) {
    while (true) {
        size_t nl = inbuf_.find('\n');
        if (nl != std::string::npos) {
            line = inbuf_.substr(0, nl);
            inbuf_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        if (stop_ || Clock::now() >= deadline_)
            return false;
        refuseExtra(ctrl);
        pollfd p{ctrl, POLLIN, 0};
        int r = poll(&p, 1, 20);
        if (r < 0 && errno != EINTR)
            return false;
        if (r <= 0)
            continue;
        char buf[4096];
        ssize_t n = recv(ctrl, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        inbuf_.append(buf, static_cast<size_t>(n));
    }
}

// Keeps recording commands (without answering) until the time given, the
// connection closes, or the peer stops.
void ScriptedFtpPeer::drainCommands(int ctrl, Clock::time_point until) {
    std::string line;
    // With until at the clock's maximum, as serve() and serveStore() pass it, only a stop, the
    // deadline or a closed or failed connection ends this loop.
    while (Clock::now() < until) {
        size_t nl = inbuf_.find('\n');
        if (nl == std::string::npos) {
            if (stop_ || Clock::now() >= deadline_)
                return;
            refuseExtra(ctrl);
            pollfd p{ctrl, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            char buf[4096];
            ssize_t n = recv(ctrl, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            inbuf_.append(buf, static_cast<size_t>(n));
            continue;
        }
        readLine(ctrl, line);
        record(line);
    }
}

void ScriptedFtpPeer::closeData() {
    if (dataListenFd_ >= 0) {
        close(dataListenFd_);
        dataListenFd_ = -1;
    }
}

void ScriptedFtpPeer::run() {
    while (!stop_ && Clock::now() < deadline_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        int ctrl = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (ctrl < 0)
            continue;
        {
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        // An unfinished line from the last client must not become the start of this one's first
        // command.
        inbuf_.clear();
        serve(ctrl);
        close(ctrl);
        closeData();
        {
            std::lock_guard lock(mutex_);
            ++connectionsEnded_;
        }
    }
}

void ScriptedFtpPeer::serve(int ctrl) {
    const auto forever = Clock::time_point::max();
    Action a;
    bool scripted = nextAction("", a);
    if (!sleepFor(a.delay, ctrl))
        return;
    if (a.close)
        return;
    if (a.withhold)
        return drainCommands(ctrl, forever);
    if (!send(ctrl, scripted && !a.reply.empty() ? a.reply : "220 Scripted peer ready\r\n") ||
        a.hangUp)
        return;

    std::string line;
    while (readLine(ctrl, line)) {
        // Recorded before the script is applied, so a command that is withheld or met with a close
        // still shows in commands().
        record(line);
        std::string verb = verbOf(line);
        // Only the one space after the verb is dropped: "STOR a b.txt" gives "a b.txt".
        std::string arg = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
        scripted = nextAction(verb, a);
        if (verb == "EPSV" || verb == "PASV") {
            // Look ahead at the next store's script: the receive buffer must
            // be set before the data connection is accepted.
            int rcvbuf = 0;
            {
                std::lock_guard lock(mutex_);
                auto q = once_.find("STOR");
                if (q != once_.end() && !q->second.empty())
                    rcvbuf = q->second.front().receiveBuffer;
                else if (auto s = always_.find("STOR"); s != always_.end())
                    rcvbuf = s->second.receiveBuffer;
            }
            closeData();
            int dataPort = 0;
            dataListenFd_ = listenOn(rcvbuf, dataPort);
            // PASV sends the port as two bytes: 50000 becomes 195,80, as 195 * 256 + 80 = 50000.
            // The listener is open even when a scripted reply is sent instead.
            if (!scripted || a.reply.empty()) {
                a.reply = verb == "EPSV" ? "229 Entering Extended Passive Mode (|||" +
                                               std::to_string(dataPort) + "|)\r\n"
                                         : "227 Entering Passive Mode (127,0,0,1," +
                                               std::to_string(dataPort / 256) + "," +
                                               std::to_string(dataPort % 256) + ")\r\n";
            }
        }
        // The order decides when flags are combined: the delay comes first, then close wins over
        // withhold, and both win over the reply.
        if (!sleepFor(a.delay, ctrl) || a.close)
            return;
        if (a.withhold)
            return drainCommands(ctrl, forever);
        if (verb == "STOR" || verb == "APPE") {
            if (!serveStore(ctrl, arg, a, scripted, verb == "APPE"))
                return;
            continue;
        }
        if ((verb == "LIST" || verb == "NLST" || verb == "MLSD") && !scripted) {
            if (!serveListing(ctrl, verb, arg))
                return;
            continue;
        }
        if (verb == "CWD") {
            std::lock_guard lock(mutex_);
            // Joined as text: from "/", "www" gives "/www" and then "a" gives "/www/a"; ".." is
            // not resolved.
            cwd_ = arg.rfind('/', 0) == 0 ? arg : cwd_ + (cwd_.back() == '/' ? "" : "/") + arg;
        }
        std::string reply = a.reply;
        if (reply.empty())
            reply = fileReply(verb, arg);
        if (reply.empty()) {
            if (verb == "USER")
                reply = "331 Password required\r\n";
            else if (verb == "PASS")
                reply = "230 Logged in\r\n";
            else if (verb == "PWD")
                reply = "257 \"/\" is the current folder\r\n";
            else if (verb == "TYPE")
                reply = "200 Type set\r\n";
            else if (verb == "QUIT")
                reply = "221 Goodbye\r\n";
            else
                reply = "502 Command not implemented\r\n";
        }
        if (!send(ctrl, reply))
            return;
        if (verb == "QUIT" || a.hangUp)
            return;
    }
}

// Returns false when the control connection is to be closed.
std::string ScriptedFtpPeer::fileReply(const std::string& verb, const std::string& arg) {
    // Names are compared as the client sent them, without cwd_: a store of "a" after CWD /www is
    // found as "a", not as "/www/a".
    std::lock_guard lock(mutex_);
    if (verb == "SIZE") {
        auto f = files_.find(arg);
        return f == files_.end() ? "550 No such file\r\n"
                                 : "213 " + std::to_string(f->second.size()) + "\r\n";
    }
    if (verb == "RNFR") {
        // An empty renameFrom_ means no rename is under way, so a failed RNFR also cancels an
        // earlier one.
        renameFrom_ = files_.count(arg) ? arg : "";
        return renameFrom_.empty() ? "550 No such file\r\n" : "350 Ready for RNTO\r\n";
    }
    if (verb == "RNTO") {
        if (renameFrom_.empty())
            return "503 RNFR first\r\n";
        files_[arg] = std::move(files_[renameFrom_]);
        files_.erase(renameFrom_);
        renameFrom_.clear();
        return "250 Renamed\r\n";
    }
    if (verb == "DELE")
        return files_.erase(arg) ? "250 Deleted\r\n" : "550 No such file\r\n";
    if (verb == "CWD")
        return "250 Folder changed\r\n";
    if (verb == "MKD")
        return "257 \"" + arg + "\" made\r\n";
    return {};
}

void ScriptedFtpPeer::listings(Lister lister) {
    std::lock_guard lock(mutex_);
    lister_ = std::move(lister);
}

bool ScriptedFtpPeer::serveListing(int ctrl, const std::string& verb, const std::string& arg) {
    Lister lister;
    std::string folder;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it can run without the lock: a lister may call methods such as
        // commands(), which take the same non-recursive mutex.
        lister = lister_;
        folder = cwd_;
    }
    if (!lister)
        return send(ctrl, "502 Command not implemented\r\n");
    std::string path = arg;
    if (path.rfind('-', 0) == 0) // "-a", "-la /www"
        path = path.find(' ') == std::string::npos ? "" : path.substr(path.find(' ') + 1);
    if (!path.empty())
        folder = path;
    if (dataListenFd_ < 0)
        return send(ctrl, "425 Use EPSV or PASV first\r\n");
    int data = -1;
    // The data connection is awaited before the 150 reply, so the client has to connect without
    // waiting for that reply; after 5 seconds it gets a 425.
    const auto until = Clock::now() + ms(5000);
    while (data < 0 && Clock::now() < until && !stop_) {
        pollfd p{dataListenFd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0)
            data = accept4(dataListenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    closeData();
    if (data < 0)
        return send(ctrl, "425 No data connection\r\n");
    const std::string text = lister(verb, folder);
    if (!send(ctrl, "150 Here comes the listing\r\n")) {
        close(data);
        return false;
    }
    const bool whole = send(data, text);
    close(data);
    return send(ctrl, whole ? "226 Listing sent\r\n" : "426 Listing cut\r\n");
}

std::map<std::string, std::string> ScriptedFtpPeer::files() const {
    std::lock_guard lock(mutex_);
    return files_;
}

bool ScriptedFtpPeer::serveStore(int ctrl, const std::string& name, const Action& a,
                                 bool scripted, bool append) {
    // The result tells serve() whether to keep the control connection, not whether the store
    // succeeded: a refused store gives true too, unless hangUp is set or the reply cannot be sent.
    const auto forever = Clock::time_point::max();
    if (dataListenFd_ < 0)
        return send(ctrl, "425 Use EPSV or PASV first\r\n");
    int data = -1;
    auto until = Clock::now() + ms(5000);
    while (data < 0 && Clock::now() < until && !stop_) {
        pollfd p{dataListenFd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0)
            data = accept4(dataListenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    closeData();
    if (data < 0)
        return send(ctrl, "425 No data connection\r\n");
    // A scripted refusal: no data is taken.
    if (scripted && !a.reply.empty() && (a.reply[0] == '4' || a.reply[0] == '5')) {
        close(data);
        return send(ctrl, a.reply) && !a.hangUp;
    }
    size_t index;
    {
        std::lock_guard lock(mutex_);
        // Entered before the 150 reply, so a client that has seen that reply already has its entry
        // in stored(), marked incomplete until the data ends.
        stored_.push_back({name, {}, false});
        index = stored_.size() - 1;
    }
    if (!send(ctrl, scripted && !a.reply.empty() ? a.reply : "150 Ok to send data\r\n")) {
        close(data);
        return false;
    }

    std::int64_t total = 0;
    bool complete = false, dropped = false;
    auto paceStart = Clock::now();
    std::size_t paceUsed = 0;
    while (!stop_ && Clock::now() < deadline_) {
        // Checked before reading, so stallAfter 0 takes no data at all, and a stall wins over a
        // drop at the same count.
        if (a.stallAfter >= 0 && total >= a.stallAfter) {
            {
                // What arrived so far is what a server keeps when the client goes.
                std::lock_guard lock(mutex_);
                std::string& kept = files_[name];
                if (!append)
                    kept.clear();
                kept += stored_[index].bytes;
            }
            // Stalled: keep both connections open, read nothing more.
            drainCommands(ctrl, forever);
            close(data);
            return false;
        }
        if (a.dropAfter >= 0 && total >= a.dropAfter) {
            dropped = true;
            break;
        }
        // The limits shrink the request so that total cannot pass them: with stallAfter 70000, a
        // full first read of 65536 bytes leaves 4464 to ask for. The checks around it keep want
        // above 0, which matters because a recv of 0 bytes would look like the client's close.
        std::size_t want = 65536;
        if (a.stallAfter >= 0)
            want = std::min<std::size_t>(want, static_cast<std::size_t>(a.stallAfter - total));
        if (a.dropAfter >= 0)
            want = std::min<std::size_t>(want, static_cast<std::size_t>(a.dropAfter - total));
        if (a.paceBytes > 0) {
            // With paceBytes 1000 and paceInterval 100 ms, the loop takes up to 1000 bytes, then
            // sleeps in 2 ms steps until the interval is over: about 10000 bytes a second.
            if (Clock::now() - paceStart >= a.paceInterval) {
                paceStart = Clock::now();
                paceUsed = 0;
            }
            if (paceUsed >= a.paceBytes) {
                std::this_thread::sleep_for(ms(2));
                continue;
            }
            want = std::min(want, a.paceBytes - paceUsed);
        }
        pollfd p{data, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        char buf[65536];
        ssize_t n = recv(data, buf, want, 0);
        if (n == 0) {
            complete = true;
            break;
        }
        if (n < 0) {
            dropped = true;
            break;
        }
        total += n;
        paceUsed += static_cast<std::size_t>(n);
        std::lock_guard lock(mutex_);
        stored_[index].bytes.append(buf, static_cast<size_t>(n));
        lastData_ = Clock::now();
    }
    // A close with unread data sends a reset: the client sees the drop at once.
    close(data);
    {
        std::lock_guard lock(mutex_);
        stored_[index].complete = complete;
        // What a server keeps of a store, whole or cut.
        std::string& kept = files_[name];
        // STOR replaces the file and APPE adds to it: with "abc" held, sending "de" leaves "de" or
        // "abcde".
        if (!append)
            kept.clear();
        kept += stored_[index].bytes;
    }
    // The bytes are already in files_ and the data connection is closed, so a test can look at the
    // result while the final reply is late or missing.
    if (!sleepFor(a.finalDelay, ctrl) || a.closeAfterData)
        return false;
    if (a.withholdFinal) {
        drainCommands(ctrl, forever);
        return false;
    }
    std::string reply = a.finalReply;
    if (reply.empty())
        reply =
            dropped ? "426 Connection closed; transfer aborted.\r\n" : "226 Transfer complete.\r\n";
    return send(ctrl, reply) && !a.hangUp;
}

} // namespace testsupport

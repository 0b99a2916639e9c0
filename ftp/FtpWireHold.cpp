// The held connection: kept open between passes by a thread of its own
// (NOOP now and then, QUIT at the end), taken over by the next connect().
#include "ftp/FtpWire.h"

#include <algorithm>
#include <cerrno>

#include "ftp/FtpSocket.h"

namespace ftp::detail {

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
        // Gone from the moment it is decided, before the server can close.
        connected_ = false;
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

} // namespace ftp::detail

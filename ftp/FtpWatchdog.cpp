/*
 * Detects a stalled transfer and cuts its sockets so that blocked calls return. While an operation
 * runs, a background thread wakes about every 50 ms, counts a change in the sockets' unsent bytes
 * as progress, closes drained lingering sockets and compares the idle time with the limit. The
 * thread takes watchMutex first and the sockets' mutex inside it.
 */
#include "ftp/FtpWatchdog.h"

#include "ftp/FtpSystem.h"

namespace ftp::detail {

namespace {

// How often the watchdog looks at the idle clock and the sockets' unsent queues.
constexpr auto WatchTick = std::chrono::milliseconds(50);

} // namespace

void Sockets::shutdownAll() {
    std::lock_guard lock(mutex);
    for (auto fd : open)
        sys::ShutdownSocket(fd, sys::EShut::Both);
    for (auto fd : lingering)
        sys::ShutdownSocket(fd, sys::EShut::Both);
    if (multi)
        curl_multi_wakeup(multi);
}

void Sockets::closeLingering(bool onlyDrained) {
    std::lock_guard lock(mutex);
    // Compacts in place: kept sockets move to the front, so {a, b, c} with only b undrained
    // becomes {b}.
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

long Sockets::unsentBytes() {
    std::lock_guard lock(mutex);
    return unsentBytesLocked();
}

long Sockets::unsentBytesLocked() {
    long total = 0;
    for (auto list : {&open, &lingering}) {
        for (auto fd : *list)
            total += sys::UnsentBytes(fd);
    }
    return total;
}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(watchMutex);
        watchStop = true;
    }
    watchCv.notify_all();
    if (thread.joinable())
        thread.join();
}

void Watchdog::touch() {
    lastProgress = Clock::now().time_since_epoch().count();
}

void Watchdog::start(std::chrono::milliseconds limit) {
    timeoutMs = static_cast<long>(limit.count());
    touch();
    // With -1 the first tick only records a count, so a leftover from the last operation can't
    // pass for movement.
    lastUnsent = -1;
    std::lock_guard lock(watchMutex);
    opRunning = true;
    if (!thread.joinable())
        thread = std::thread([this] { watch(); });
    watchCv.notify_all();
}

void Watchdog::stop() {
    // A tick holds this mutex throughout, so once stop() returns no tick cuts sockets until the
    // next start().
    std::lock_guard lock(watchMutex);
    opRunning = false;
}

void Watchdog::watch() {
    std::unique_lock lock(watchMutex);
    while (!watchStop) {
        if (!opRunning) {
            watchCv.wait(lock, [&] { return watchStop || opRunning; });
            continue;
        }
        watchCv.wait_for(lock, WatchTick);
        if (!opRunning || timedOut)
            continue;
        long unsent = net.unsentBytes();
        long before = lastUnsent.exchange(unsent);
        // A change either way is movement: 80000 to 64000 restarts the clock, 64000 twice does
        // not.
        if (before >= 0 && unsent != before)
            touch();
        net.closeLingering(true);
        auto idle = Clock::now().time_since_epoch().count() - lastProgress.load();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(idle)).count() >=
            timeoutMs) {
            // Set before the cut, so a thread woken by it already finds the reason.
            timedOut = true;
            net.shutdownAll();
        }
    }
}

} // namespace ftp::detail

#pragma once
// The sockets curl opens for one client, and the idle clock that watches
// them. Private to ftp/.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ftp::detail {

using Clock = std::chrono::steady_clock;

// Abort() and the watchdog reach these from other threads: the lists and
// the multi handle as they see them are guarded by `mutex`.
struct Sockets {
    std::mutex mutex;
    CURLM* multi = nullptr;
    std::vector<curl_socket_t> open;      // open, owned by curl
    std::vector<curl_socket_t> lingering; // closed by curl, still draining to the peer
    curl_socket_t control = CURL_SOCKET_BAD;

    // Thread-safe: cuts every connection and wakes curl's poll.
    void shutdownAll();
    // Closes the lingering sockets (only those the peer has drained).
    void closeLingering(bool onlyDrained);
    // Bytes queued in the kernel but not yet taken by the peer: a slow link
    // drains them while curl's own count stands still.
    long unsentBytes();
    long unsentBytesLocked(); // with `mutex` held
};

// The idle clock runs on a thread of its own: curl blocks inside some
// phases (the final reply of a store, the QUIT) and only looks out once
// a second, or not at all. When nothing moves for the limit, it marks the
// operation timed out and cuts every socket.
class Watchdog {
public:
    explicit Watchdog(Sockets& sockets) : net(sockets) {}
    ~Watchdog(); // stops the thread
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Any thread: something moved (a dialogue line, a handshake step, a byte).
    void touch();
    // The unsent bytes just counted, for the next count to compare with
    // (-1: none yet). Any thread.
    void baseline(long unsent) { lastUnsent = unsent; }
    // Pass thread: an operation begins, and may stand still for `limit`.
    void start(std::chrono::milliseconds limit);
    void stop();

    // Set by the clock when the limit passed; cleared as each operation begins.
    std::atomic<bool> timedOut{false};

private:
    void watch();

    Sockets& net;
    std::thread thread;
    std::mutex watchMutex;
    std::condition_variable watchCv;
    bool watchStop = false;
    bool opRunning = false; // guarded by watchMutex
    std::atomic<Clock::rep> lastProgress{0};
    std::atomic<long> lastUnsent{-1};
    std::atomic<long> timeoutMs{15000};
};

} // namespace ftp::detail

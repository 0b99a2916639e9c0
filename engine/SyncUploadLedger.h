#pragma once
// Who holds each queued file during one upload, and what became of it. The
// connections take files from here and settle each one they took; a file
// whose connection died before it was settled goes back for another
// connection, and when no connection is left, whatever nobody settled is
// owed with the cause the last one gave. So every file ends sent, owed or
// refused, each with its cause, whatever the connections do. Thread-safe.
// Private to engine/.

#include "platform/CancelToken.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace SyncPass {

enum class TOutcome {
    NotTaken,      // stopped, or every connection ended before it
    Sent,          // under its final name
    Owed,          // a failure that may pass: the next pass sends it
    Refused,       // a lasting cause of ours: left until the file changes
    ServerRefused, // refused by the server: owed, tried again at the next full pass
    RenameWaits,   // arrived whole and checked; its rename goes with the next store
};

class TUploadLedger {
public:
    // A file is tried on this many connections at most before it stays owed:
    // one whose store kills every connection must not take them all.
    static constexpr int kTries = 3;

    explicit TUploadLedger(std::size_t entries);

    // The next file for a connection: one given back first, then the queue
    // in order. None once every file is settled or given out for good, or
    // the pass is stopped. When none is free but others hold files that may
    // come back, wait (true) blocks until one does or none can; else none.
    std::optional<std::size_t> Take(int connection, const platform::TCancelRef& cancel, bool wait);
    // What became of a file taken; final. cause: why it was not sent.
    void Settle(std::size_t entry, TOutcome outcome, std::string cause = {});
    // The connection holding entry was lost before it was settled: another
    // connection takes it (within kTries), else it is owed with cause.
    void GiveBack(std::size_t entry, std::string cause);
    // A connection ends (it failed at the start, died or finished): what it
    // still holds goes back to the others; cause says why, for the files
    // nobody is left to send.
    void Leave(int connection, std::string cause);
    // A connection logged in; the count of those that did.
    int Connected();
    int ConnectedCount() const;

    struct TResult {
        TOutcome Outcome = TOutcome::NotTaken;
        std::string Cause;
    };
    // Once every connection has left: each file's outcome and cause. A file
    // that was never settled is owed, with the last cause given.
    std::vector<TResult> Close();

private:
    void wakeIfDone();
    void giveBack(std::size_t entry, std::string cause);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TResult> results_;
    std::vector<int> tries_;
    std::vector<bool> settled_;
    std::vector<int> holder_; // the connection holding each file, -1: none
    std::deque<std::size_t> returned_;
    std::size_t next_ = 0;
    std::size_t held_ = 0; // taken and not settled or given back
    int connected_ = 0;
    std::string lastCause_ = "no connection took it";
};

} // namespace SyncPass

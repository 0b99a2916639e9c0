#pragma once
// What the connections of one upload share, for SyncUpload.cpp (the
// connections) and SyncStore.cpp (one file's store). Private to engine/.

#include "engine/SyncCause.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <map>
#include <set>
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

// What the connections of one upload share: the next entry to take, what
// became of each entry, and how many connections still take entries.
struct TUploadRun {
    explicit TUploadRun(std::size_t entries, int connections)
        : Outcome(entries, TOutcome::NotTaken), Fault(entries), Repeat(entries),
          Held(entries, false), Alive(connections) {}
    std::vector<TOutcome> Outcome; // each slot written by the connection that took it
    // The lasting refusal each entry met (written like Outcome); the known
    // cause whose next try each entry is (fkNone: none); and the entries a
    // cause holds back until its next try (set before the connections start).
    std::vector<SyncEngine::TStoreFault> Fault;
    std::vector<SyncEngine::TFaultKind> Repeat;
    std::vector<bool> Held;
    // A refusal that every store would meet (no space): nothing more is tried.
    std::atomic<bool> ServerStopped{false};
    std::atomic<std::size_t> Next{0};
    std::atomic<int> Connected{0};
    std::atomic<int> Alive;

    // A connection that failed or died gives its share to the others; the
    // last one left keeps taking entries, each failing with its own error, so
    // that every entry is tried and said.
    bool LeaveUnlessLast() {
        int alive = Alive.load();
        while (alive > 1 && !Alive.compare_exchange_weak(alive, alive - 1)) {
        }
        return alive > 1;
    }
    void Leave() { --Alive; }

    // Remote folders found missing in this upload, with the refusal that
    // showed it (their other files are not tried), and those known to be
    // there or made by it (each made once).
    std::mutex FolderMutex;
    std::map<std::string, std::string> MissingFolders;
    std::set<std::string> KnownFolders;
    // Said once: the server offers no hash command for Verify=hash.
    std::atomic<bool> NoHashSaid{false};
    // Said once: the server cannot be given a file's time (PreserveTimes).
    std::atomic<bool> NoTimeSaid{false};
    // Said once: the server will not resume a store (APPE or REST refused).
    std::atomic<bool> NoResumeSaid{false};
};


} // namespace SyncPass

#pragma once
// What the connections of one upload share, for SyncUpload.cpp (the
// connections) and SyncStore.cpp (one file's store). Private to engine/.

#include "engine/SyncCause.h"
#include "engine/SyncUploadLedger.h"

#include "platform/OpenBelow.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace SyncPass {

// What the connections of one upload share: the ledger of who holds which
// entry and what became of it, and what they learn of the server on the way.
struct TUploadRun {
    explicit TUploadRun(std::size_t entries)
        : Ledger(entries), Outcome(entries, TOutcome::NotTaken), Fault(entries), Repeat(entries),
          Held(entries, false) {}
    TUploadLedger Ledger;
    // The local folder, reached once for the whole upload: its files are
    // opened from here.
    std::optional<platform::TFolderBelow> Local;
    // Each entry's outcome, from the ledger once every connection has left
    // (the held ones Owed from the start).
    std::vector<TOutcome> Outcome;
    // The lasting refusal each entry met (written by the connection that
    // took it); the known cause whose next try each entry is (fkNone: none);
    // and the entries a cause holds back until its next try (set before the
    // connections start, and never handed out).
    std::vector<SyncEngine::TStoreFault> Fault;
    std::vector<SyncEngine::TFaultKind> Repeat;
    std::vector<bool> Held;
    // A refusal that every store would meet (no space): nothing more is tried.
    std::atomic<bool> ServerStopped{false};

    // Connections that could not log in while others could: said once in pane 1.
    std::mutex LoginMutex;
    int LoginsFailed = 0;
    std::string LoginFailure; // the first one's reason

    // Remote folders found missing in this upload, with the refusal that
    // showed it (their other files are not tried), and those known to be
    // there or made by it (each made once).
    std::mutex FolderMutex;
    std::map<std::string, std::string> MissingFolders;
    std::set<std::string> KnownFolders;
    // Folders this upload made or is making (without their trailing "/"),
    // each marked before its MKD goes: a store refused for want of one that
    // is there by the time it is asked about was beaten by that MKD.
    std::set<std::string> FoldersMade;
    // Said once: the server offers no hash command for Verify=hash.
    std::atomic<bool> NoHashSaid{false};
    // Said once: the server cannot be given a file's time (PreserveTimes).
    std::atomic<bool> NoTimeSaid{false};
    // Said once: the server will not resume a store (APPE or REST refused).
    std::atomic<bool> NoResumeSaid{false};
};


} // namespace SyncPass

#pragma once
// What the connections of one upload share, for SyncUpload.cpp (the
// connections) and SyncStore.cpp (one file's store). Private to engine/.

#include "engine/SyncUploadLedger.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace SyncPass {

// What the connections of one upload share: the ledger of who holds which
// entry and what became of it, and what they learn of the server on the way.
struct TUploadRun {
    explicit TUploadRun(std::size_t entries) : Ledger(entries) {}
    TUploadLedger Ledger;

    // Connections that could not log in while others could: said once in pane 1.
    std::mutex LoginMutex;
    int LoginsFailed = 0;
    std::string LoginFailure; // the first one's reason

    std::mutex DiskFullMutex;
    std::string DiskFull; // the first reply that said the server has no room

    // Remote folders found missing in this upload (said once), and those
    // known to be there or made by it (each made once).
    std::mutex FolderMutex;
    std::set<std::string> MissingFolders;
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

#pragma once
// What the server holds below the remote folder, for a pass that compares:
// every folder listed depth first, bounded in depth and entries so that a
// server whose folders never end (or a link loop) costs a line, not memory.
// Times are to the second where the server gives them (MLSD, else MDTM),
// corrected for a server that lists them in its own zone.

#include "engine/SyncPass.h"
#include "engine/SyncTypes.h"
#include "ftp/FtpClient.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace SyncEngine {

struct TRemoteTree {
    // By name relative to the remote folder ("img/logo.png").
    std::unordered_map<std::string, SyncPass::TRemoteFile> Files;
    std::size_t Folders = 0;
    std::size_t Refused = 0;   // listed names no entry can have, left out
    bool Missing = false;      // the remote folder is not there
    bool Timed = false;        // times to the second for the files
    bool CanSetTimes = false;  // MFMT: a time given with a store is listed back
    // Seconds the server's listed times run ahead of UTC (its own zone),
    // already taken off Files' times.
    std::int64_t ZoneOffset = 0;
    // Seconds by which a server's copy may seem older than it is (the
    // clocks' difference, the second cut off).
    std::int64_t Slack = 2;
    std::string Failure; // empty: listed whole
};

// The probe that measures the server's zone: stored, listed and removed
// under the remote folder, with a temporary name that passes never send.
constexpr const char* kClockProbeName = ".wendlemoor-clock.wendlemoor-part";

// On a connected client; calling thread (the pass thread). Without
// mayStore (a dry run) the zone is not measured: that takes a store.
TRemoteTree ListRemoteTree(ftp::TFtpClient& c, const std::string& remote,
                           const TRemoteTreeLimits& limits = {}, bool mayStore = true);

} // namespace SyncEngine

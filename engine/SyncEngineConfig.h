#pragma once
// The keys of a configuration section that have no field in the window:
// read the same way by every front end.

#include "engine/SyncEngine.h"

#include <functional>
#include <string>
#include <vector>

namespace SyncEngine {

struct TSectionOptions {
    bool Watch = true;               // Watch=0: timed passes only
    int Connections = 1;             // Connections=N, 1 to kMaxConnections
    bool FollowLinksOutside = false; // FollowLinksOutside=1
    std::string TrustedCertificate;  // SHA-256 fingerprint, AB:CD:...
    std::string TrustedHostKey;      // SHA256:...
};

// read(key, default) gives a key's value. A value that is no number, or out
// of range, is said in warnings (one line each) and the nearest allowed used.
TSectionOptions ReadSectionOptions(
    const std::function<std::string(const std::string& key, const std::string& def)>& read,
    std::vector<std::string>& warnings);

void ApplySectionOptions(const TSectionOptions& options, TPassSettings& settings);

} // namespace SyncEngine

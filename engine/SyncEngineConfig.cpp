#include "engine/SyncEngineConfig.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace SyncEngine {

TSectionOptions ReadSectionOptions(
    const std::function<std::string(const std::string& key, const std::string& def)>& read,
    std::vector<std::string>& warnings) {
    TSectionOptions o;
    const std::string watch = read("Watch", "1");
    if (watch == "0")
        o.Watch = false;
    else if (watch != "1")
        warnings.push_back("Watch=" + watch + " is neither 0 nor 1; watching stays on");

    const std::string text = read("Connections", "1");
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0) {
        warnings.push_back("Connections=" + text + " is not a number; using 1");
    } else {
        o.Connections = int(std::clamp<long>(n, 1, kMaxConnections));
        if (o.Connections != n)
            warnings.push_back("Connections=" + text + " is outside 1 to " +
                               std::to_string(kMaxConnections) + "; using " +
                               std::to_string(o.Connections));
    }
    const std::string links = read("FollowLinksOutside", "0");
    if (links == "1")
        o.FollowLinksOutside = true;
    else if (links != "0")
        warnings.push_back(
            "FollowLinksOutside=" + links +
            " is neither 0 nor 1; links that leave the local folder are not followed");
    o.TrustedCertificate = read("TrustedCertificate", "");
    o.TrustedHostKey = read("TrustedHostKey", "");
    return o;
}

void ApplySectionOptions(const TSectionOptions& options, TPassSettings& settings) {
    settings.Watch = options.Watch;
    settings.Connections = options.Connections;
    settings.FollowLinksOutside = options.FollowLinksOutside;
    settings.TrustedCertificate = options.TrustedCertificate;
    settings.TrustedHostKey = options.TrustedHostKey;
}

} // namespace SyncEngine

#include "engine/SyncText.h"

#include <cstdio>
#include <ctime>

namespace SyncEngine {

namespace {

bool StartsWithNoCase(const std::string& s, std::size_t at, const char* word) {
    for (std::size_t i = 0; word[i] != '\0'; ++i) {
        if (at + i >= s.size())
            return false;
        const char c = s[at + i];
        const char lc = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        if (lc != word[i])
            return false;
    }
    return true;
}

} // namespace

std::string FormatLocalTime(platform::TFileTime utc) {
    const std::time_t t = static_cast<std::time_t>(utc / 1'000'000'000);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::string out;
    for (char c : text)
        if (!(c == ' ' && !out.empty() && out.back() == ' '))
            out += c;
    return out;
}

std::string MaskPassword(const std::string& line) {
    std::string out = line;
    std::size_t at = out.rfind("> ", 0) == 0 ? 2 : 0;
    if (StartsWithNoCase(out, at, "pass") && (out.size() == at + 4 || out[at + 4] == ' '))
        return out.substr(0, at) + "PASS ****";
    // scheme://user:secret@host
    for (std::size_t pos = out.find("://"); pos != std::string::npos;
         pos = out.find("://", pos + 3)) {
        const std::size_t start = pos + 3;
        const std::size_t end = out.find_first_of("/ \t", start);
        const std::size_t atSign = out.rfind('@', end == std::string::npos ? out.size() : end);
        if (atSign == std::string::npos || atSign < start)
            continue;
        const std::size_t colon = out.find(':', start);
        if (colon != std::string::npos && colon < atSign)
            out.replace(colon + 1, atSign - colon - 1, "****");
    }
    return out;
}

std::string DescribeProgress(const TProgress& p) {
    char buf[128];
    const int percent = p.Total > 0 ? int(p.Sent * 100 / p.Total) : 100;
    double rate = p.BytesPerSecond;
    const char* unit = "B/s";
    for (const char* u : {"KB/s", "MB/s", "GB/s"}) {
        if (rate < 1000)
            break;
        rate /= 1000;
        unit = u;
    }
    std::string text = p.File + " " + std::to_string(percent) + "% ";
    std::snprintf(buf, sizeof buf, rate < 10 ? "%.1f %s" : "%.0f %s", rate, unit);
    text += buf;
    if (p.BytesPerSecond > 0 && p.Total >= p.Sent) {
        const auto left = std::int64_t(double(p.Total - p.Sent) / p.BytesPerSecond + 0.5);
        if (left >= 3600)
            std::snprintf(buf, sizeof buf, " %lld:%02lld:%02lld left", (long long)(left / 3600),
                          (long long)(left / 60 % 60), (long long)(left % 60));
        else
            std::snprintf(buf, sizeof buf, " %lld:%02lld left", (long long)(left / 60),
                          (long long)(left % 60));
        text += buf;
    }
    return text;
}

} // namespace SyncEngine

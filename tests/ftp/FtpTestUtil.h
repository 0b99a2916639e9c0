#pragma once
// Shared by the FTP client tests: a client wired to record its display lines.

#include "ftp/FtpClient.h"

#include <mutex>
#include <string>
#include <vector>

namespace ftptest {

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> lines;

    void attach(ftp::TFtpClient& c) {
        c.OnDisplay = [this](ftp::TFtpClient*, const std::string& l) {
            std::lock_guard lock(mutex);
            lines.push_back(l);
        };
    }
    // Lines beginning with the prefix ("> " for commands, "< " for replies).
    std::vector<std::string> with(const std::string& prefix) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.starts_with(prefix))
                out.push_back(l);
        return out;
    }
    std::string all() {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        return out;
    }
};

// Every byte value, line ends of both kinds and a NUL: text mode would alter them.
inline std::string binaryBytes(size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(i < 256 ? i : (x >> 16) & 0xff);
    }
    if (size > 300) {
        s[260] = '\r';
        s[261] = '\n';
        s[262] = '\n';
    }
    return s;
}

} // namespace ftptest

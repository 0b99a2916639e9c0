/*
 * Turns control connection text into replies and port numbers. ReplyReader::next() cuts lines off
 * the bytes fed to it and keeps an unfinished line or reply between calls, so it is called until
 * it returns false and again once more bytes are fed. After `bad` the state is not repaired;
 * clear() starts afresh. epsvPort() and pasvPort() then read the data port out of a reply line.
 */
#include "ftp/FtpReply.h"

#include <cctype>
#include <cstdio>

namespace ftp::detail {

int codeOf(const std::string& line) {
    if (line.size() < 3 || !isdigit(static_cast<unsigned char>(line[0])) ||
        !isdigit(static_cast<unsigned char>(line[1])) ||
        !isdigit(static_cast<unsigned char>(line[2])))
        return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

bool ReplyReader::next(Reply& out, std::vector<std::string>& shown, bool& bad) {
    bad = false;
    while (true) {
        const std::size_t nl = buffer_.find('\n');
        if (nl == std::string::npos) {
            if (buffer_.size() > MaxLine)
                bad = true;
            return false;
        }
        std::size_t end = nl;
        if (end > 0 && buffer_[end - 1] == '\r')
            --end;
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, nl + 1);
        if (line.size() > MaxLine) {
            bad = true;
            return false;
        }
        shown.push_back(line);
        const int code = codeOf(line);
        if (partial_.lines.empty()) {
            if (code == 0) {
                bad = true;
                return false;
            }
            partial_.code = code;
            partial_.lines.push_back(std::move(line));
            if (partial_.lines.back().size() > 3 && partial_.lines.back()[3] == '-')
                continue;
        } else {
            // A reply that never ends would grow without bound.
            if (partial_.lines.size() >= MaxLines) {
                bad = true;
                return false;
            }
            // Only the opening code alone or before a space ends the reply: after "211-", the
            // lines "211-x" and "212 x" are kept as text.
            const bool closing = code == partial_.code && (line.size() == 3 || line[3] == ' ');
            partial_.lines.push_back(std::move(line));
            if (!closing)
                continue;
        }
        out = std::move(partial_);
        // Empty lines mark the start of a new reply, and a moved-from vector is not sure to be
        // empty.
        partial_ = Reply{};
        return true;
    }
}

int epsvPort(const std::string& line) {
    const std::size_t open = line.find('(');
    if (open == std::string::npos || open + 4 >= line.size())
        return 0;
    // (<d><d><d>port<d>), the delimiter being any printable character.
    const char d = line[open + 1];
    if (line[open + 2] != d || line[open + 3] != d)
        return 0;
    int port = 0;
    std::size_t i = open + 4;
    // The bound stops long digit runs before the int overflows: 99999999 is left at 99999 and
    // refused below.
    for (; i < line.size() && isdigit(static_cast<unsigned char>(line[i])) && port <= 65535; ++i)
        port = port * 10 + (line[i] - '0');
    if (i >= line.size() || line[i] != d || port < 1 || port > 65535)
        return 0;
    return port;
}

int pasvPort(const std::string& line) {
    // The numbers may come with or without brackets: find the first digit
    // after the code.
    std::size_t i = 4;
    while (i < line.size() && !isdigit(static_cast<unsigned char>(line[i])))
        ++i;
    unsigned h1, h2, h3, h4, p1, p2;
    if (i >= line.size() ||
        std::sscanf(line.c_str() + i, "%u,%u,%u,%u,%u,%u", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
        return 0;
    if (p1 > 255 || p2 > 255)
        return 0;
    // With p1 = 19 and p2 = 137 the port is 19 * 256 + 137 = 5001.
    const int port = static_cast<int>(p1 * 256 + p2);
    return port >= 1 ? port : 0;
}

} // namespace ftp::detail

/*
 * Cuts the server's bytes into whole replies, judges whether a reply can answer a given command,
 * and reads the port out of passive-mode replies. ReplyReader keeps an unfinished line in buffer_
 * and an unfinished reply in partial_, so input may arrive in pieces of any size. The other
 * functions hold no state; replyFits expects its verb in the upper case that verbOf produces.
 */
#include "ftp/FtpReply.h"

#include <cctype>
#include <cstdio>

namespace ftp::detail {

// 0 means no code; "000" gives it too.
int codeOf(const std::string& line) {
    if (line.size() < 3 || !isdigit(static_cast<unsigned char>(line[0])) ||
        !isdigit(static_cast<unsigned char>(line[1])) ||
        !isdigit(static_cast<unsigned char>(line[2])))
        return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// Returns true so that a caller can store the reason and set its bad flag in one statement.
bool ReplyReader::fail(std::string why) {
    badWhy_ = std::move(why);
    return true;
}

// False means either that more bytes are needed or that the stream is unusable; only bad tells
// them apart. Lines go to shown as they are read, so a call that returns false may still have
// added some.
bool ReplyReader::next(Reply& out, std::vector<std::string>& shown, bool& bad) {
    bad = false;
    while (true) {
        const std::size_t nl = buffer_.find('\n');
        if (nl == std::string::npos) {
            // Limits are checked on a line without its end too, or a peer that never sends a
            // newline could fill memory.
            if (buffer_.size() > MaxLine)
                bad = fail("the server sent a line longer than 64 KiB");
            else if (partialBytes_ + buffer_.size() > MaxBytes)
                bad = fail("the server sent a reply longer than 1 MiB");
            return false;
        }
        std::size_t end = nl;
        if (end > 0 && buffer_[end - 1] == '\r')
            --end;
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, nl + 1);
        if (line.size() > MaxLine) {
            bad = fail("the server sent a line longer than 64 KiB");
            return false;
        }
        // A huge greeting or banner would take memory without bound.
        partialBytes_ += nl + 1;
        if (partialBytes_ > MaxBytes) {
            bad = fail("the server sent a reply longer than 1 MiB");
            return false;
        }
        shown.push_back(line);
        const int code = codeOf(line);
        if (partial_.lines.empty()) {
            if (code == 0) {
                bad = fail("the server sent a line that is no FTP reply");
                return false;
            }
            partial_.code = code;
            partial_.lines.push_back(std::move(line));
            if (partial_.lines.back().size() > 3 && partial_.lines.back()[3] == '-')
                continue;
        } else {
            // A reply that never ends would grow without bound.
            if (partial_.lines.size() >= MaxLines) {
                bad = fail("the server sent a reply of more than 10000 lines");
                return false;
            }
            // After "230-Hello", the line "230 Done" closes the reply, while "230-More", "226 x"
            // and plain text do not. partial_.code is never 0, so an equal code means at least
            // three characters and line[3] is readable.
            const bool closing = code == partial_.code && (line.size() == 3 || line[3] == ' ');
            partial_.lines.push_back(std::move(line));
            if (!closing)
                continue;
        }
        out = std::move(partial_);
        // Empty lines are how the next pass knows it is at the first line of a reply.
        partial_ = Reply{};
        partialBytes_ = 0;
        return true;
    }
}

std::string verbOf(const std::string& command) {
    std::string verb = command.substr(0, command.find(' '));
    for (char& ch : verb)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return verb;
}

bool isTransfer(const std::string& verb) {
    return verb == "STOR" || verb == "APPE" || verb == "STOU" || verb == "RETR" ||
           verb == "LIST" || verb == "NLST" || verb == "MLSD";
}

// An empty verb stands for the greeting. Refusals come before the per-command rules because nearly
// any command may get one; a 226 after SIZE, for instance, does not fit.
bool replyFits(const std::string& verb, int code) {
    if (code < 100 || code > 599)
        return false;
    if (code == 421) // the server is closing: an answer to anything
        return true;
    const bool transfer = isTransfer(verb);
    const bool dataSetup = verb == "EPSV" || verb == "PASV" || verb == "EPRT" || verb == "PORT";
    if (code < 200)
        return transfer || (verb.empty() && code == 120);
    if (code == 425 || code == 426)
        return transfer || dataSetup;
    if (code >= 400)
        return true;
    // Replies only one command is given.
    switch (code) {
    case 227:
        return verb == "PASV";
    case 229:
        return verb == "EPSV";
    case 234:
        return verb == "AUTH";
    case 331:
    case 332:
        return verb == "USER" || verb == "PASS";
    case 350:
        return verb == "RNFR" || verb == "REST";
    default:
        break;
    }
    // Commands only one reply answers.
    if (verb.empty())
        return code == 220;
    if (verb == "EPSV" || verb == "PASV" || verb == "AUTH" || verb == "RNFR" || verb == "REST")
        return false; // their one positive code is above
    if (verb == "SIZE" || verb == "MDTM")
        return code == 213;
    if (transfer)
        return code == 226 || code == 250;
    return true;
}

// "(|||50123|)" gives 50123; 0 means no usable port.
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
    // Stopping once port passes 65535 keeps a long run of digits from overflowing the int.
    for (; i < line.size() && isdigit(static_cast<unsigned char>(line[i])) && port <= 65535; ++i)
        port = port * 10 + (line[i] - '0');
    if (i >= line.size() || line[i] != d || port < 1 || port > 65535)
        return 0;
    return port;
}

// Only the last two numbers count: 19 and 137 give 19 * 256 + 137 = 5001. The four host numbers
// must be present but are not used.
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
    const int port = static_cast<int>(p1 * 256 + p2);
    return port >= 1 ? port : 0;
}

} // namespace ftp::detail

#include "ftp/FtpMasking.h"

#include <strings.h>

namespace ftp::detail {

namespace {

const char* const PassMask = "********";

} // namespace

std::string shownCommand(const std::string& line) {
    if (line.size() >= 5 && strncasecmp(line.c_str(), "PASS ", 5) == 0)
        return std::string("PASS ") + PassMask;
    return line;
}

std::string shownText(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace ftp::detail

/*
 * Copies a byte string, replacing control bytes with visible escapes.
 */
#include "platform/ShownText.h"

namespace platform {

std::string EscapeControlCharacters(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        // Where char is signed, UTF-8 bytes would otherwise compare below 0x20.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            // 0x1B gives "1", then "B".
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace platform

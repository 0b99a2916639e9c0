/*
 * Prepares dialogue text for display: PASS is matched in any letter case, and its mask has a fixed
 * length, so the password's length stays hidden too.
 */
#include "ftp/FtpMasking.h"

#include "platform/ShownText.h"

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
    return platform::EscapeControlCharacters(text);
}

} // namespace ftp::detail

/*
 * Hides a PASS argument, whatever the command's case, behind eight asterisks, so not even its
 * length shows.
 */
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

} // namespace ftp::detail

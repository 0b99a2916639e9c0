/*
 * Asks the system about a stream's descriptor and keeps no state between calls.
 */
#include "platform/Console.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

bool IsTerminal(std::FILE* f) {
    return ::isatty(::fileno(f)) == 1;
}

std::size_t TerminalColumns(std::FILE* f) {
    winsize ws{};
    // A terminal can succeed here yet report 0 columns, which also yields 80.
    if (::ioctl(::fileno(f), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    // With argc 0 there is no name to skip, so the range is empty.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void UseUtf8Console() {}

} // namespace platform

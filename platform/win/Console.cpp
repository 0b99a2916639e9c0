/*
 * Finds out whether a C stream is a console and how wide it is, fetches the command line, and
 * switches console output to UTF-8.
 */
#include "platform/Console.h"

#include "platform/win/WinText.h"

#include <io.h>
#include <windows.h>
#include <shellapi.h>

namespace platform {

namespace {

HANDLE consoleOf(std::FILE* f) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
}

} // namespace

bool IsTerminal(std::FILE* f) {
    // _isatty also says yes for the NUL device; a console answers GetConsoleMode.
    DWORD mode = 0;
    return ::GetConsoleMode(consoleOf(f), &mode) != 0;
}

std::size_t TerminalColumns(std::FILE* f) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    // The visible window counts, not the wider scroll buffer. Both edges are inclusive: Left 0 and
    // Right 119 give 120. A redirected stream gets 80.
    if (::GetConsoleScreenBufferInfo(consoleOf(f), &info) &&
        info.srWindow.Right > info.srWindow.Left)
        return std::size_t(info.srWindow.Right - info.srWindow.Left + 1);
    return 80;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    std::vector<std::string> out;
    int n = 0;
    // Taken from the wide command line, since argv has been through the ANSI code page; argv
    // serves only if splitting fails.
    if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
        for (int i = 1; i < n; ++i)
            out.push_back(win::Narrow(wide[i]));
        ::LocalFree(wide);
        return out;
    }
    for (int i = 1; i < argc; ++i)
        out.emplace_back(argv[i]);
    return out;
}

void UseUtf8Console() {
    ::SetConsoleOutputCP(CP_UTF8);
}

} // namespace platform

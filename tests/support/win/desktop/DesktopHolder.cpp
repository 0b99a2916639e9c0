// Holds Wine's desktop up for a whole test run.
//
// The first process of a run that needs the desktop has Wine start
// explorer.exe for it, and explorer keeps that process's output open for as
// long as it lives: ctest then waits on that test until the run ends (and
// times it out when the run is long). scripts/windows starts this before
// the tests, with its output elsewhere; the file named by its argument says
// the desktop is up. Wine ends it with the run.
#include <cstdio>

#include <windows.h>

int main(int argc, char** argv) {
    if (!::GetDesktopWindow())
        return 1;
    // A window of our own: a user of the desktop while we live.
    const HWND window = ::CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                          nullptr, nullptr);
    if (!window)
        return 1;
    if (argc > 1)
        if (FILE* f = std::fopen(argv[1], "w"))
            std::fclose(f);
    MSG msg;
    while (::GetMessageA(&msg, nullptr, 0, 0) > 0)
        ::DispatchMessageA(&msg);
    return 0;
}

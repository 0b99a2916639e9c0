// The log-file helpers of Daemon.h: plain file reading, the same everywhere.
#include "tests/support/Daemon.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

// A file that cannot be opened gives an empty string, so CountLogLines finds no lines in a log not
// yet written.
std::string ReadLog(const std::string& file) {
    std::ifstream in(fsPath(file), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int CountLogLines(const std::string& file, const std::string& text) {
    std::istringstream in(ReadLog(file));
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos)
            ++n;
    return n;
}

bool WaitForLogLines(const std::string& file, const std::string& text, int n, int timeoutMs) {
    for (int waited = 0;; waited += 10) {
        // Counted before the time check, so a timeoutMs of 0 still looks once; with 25 the looks
        // come after 0, 10, 20 and 30 ms of sleep.
        if (CountLogLines(file, text) >= n)
            return true;
        if (waited >= timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace testsupport

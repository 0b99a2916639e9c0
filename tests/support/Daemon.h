#pragma once
// A server process started by a test fixture, stopped with the object.
//
// Its stdin is a pipe that closes when the test process goes, so a script
// that exits on end of input never outlives a crashed test. The first line
// it prints on stdout (an ephemeral port, say) is read at start.

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class Daemon {
public:
    // Starts argv[0] (a full path) with the arguments. readFirstLine: wait
    // up to timeoutMs for the first stdout line; throws when none comes.
    Daemon(std::vector<std::string> argv, bool readFirstLine, int timeoutMs = 15000);
    ~Daemon(); // SIGTERM, then SIGKILL after 3 s
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& firstLine() const { return firstLine_; }
    bool running() const; // not yet exited

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    std::string firstLine_;
    mutable bool exited_ = false;
};

// Runs a command to its end; returns what it printed on stdout. status gets
// its exit status (-1 when it could not run or died of a signal).
std::string RunCommand(const std::vector<std::string>& argv, int* status = nullptr);

// A TCP port on 127.0.0.1 that was free a moment ago, for servers that cannot
// bind port 0 and report it.
int FreeLoopbackPort();

// A server's log file: its text so far (empty while it does not exist), the
// number of its lines that contain text, and a bounded wait for n of them.
std::string ReadLog(const std::string& file);
int CountLogLines(const std::string& file, const std::string& text);
bool WaitForLogLines(const std::string& file, const std::string& text, int n, int timeoutMs);

// True once something accepts TCP connections on host:port (bounded wait).
bool WaitForListener(const std::string& host, int port, int timeoutMs = 5000);

} // namespace testsupport

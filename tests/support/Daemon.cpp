/*
 * Starts helper processes for tests with posix_spawn, connects them through pipes and reaps them
 * with waitpid. A Daemon lives as long as its object: the constructor can wait for a first output
 * line, and the destructor ends the process. RunCommand instead runs a process to its end and
 * collects its output. The two port functions serve daemons that are given a port: pick one, start
 * the process, then wait until it accepts connections.
 */
#include "tests/support/Daemon.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// Reads the first line from fd within the time given; empty on failure.
std::string readLine(int fd, int timeoutMs) {
    // Reading goes on until a newline, the end of the output or the deadline. An empty first line
    // gives the same result as a failure.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return {};
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the remaining time is
        // worked out again.
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0)
            return {};
        if (c == '\n')
            return line;
        line += c;
    }
}

// Polls every 10 ms and reaps the process when it has ended. A waitpid error also counts as ended,
// since there is then no child left to wait for.
bool waitExit(pid_t pid, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || r < 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The pointers lead into the strings of args, so args must stay alive and unchanged until the
// spawn call is done. The closing null is what exec expects.
std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

} // namespace

Daemon::Daemon(std::vector<std::string> args, bool readFirstLine, int timeoutMs) {
    std::vector<char*> argv = argvOf(args);
    int out[2], in[2];
    // Close-on-exec keeps the pipe ends out of other children. A stray copy of the stdin write end
    // would keep the daemon from seeing end of input. The dup2 copies made below do not carry the
    // flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    // Unread output would end the process by SIGPIPE once our end closes.
    if (readFirstLine)
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // With our copy of the write end gone, readLine sees end of file if the daemon exits without
    // printing.
    close(out[1]);
    stdinFd_ = in[1];
    // posix_spawn returns the error number itself. The destructor does not run for a constructor
    // that throws, so both failure paths clean up by hand.
    if (rc != 0) {
        close(out[0]);
        close(stdinFd_);
        pid_ = -1;
        throw std::runtime_error("cannot start " + args[0] + ": " + strerror(rc));
    }
    if (readFirstLine)
        firstLine_ = readLine(out[0], timeoutMs);
    close(out[0]);
    if (readFirstLine && firstLine_.empty()) {
        kill(pid_, SIGKILL);
        waitExit(pid_, 2000);
        close(stdinFd_);
        pid_ = -1;
        throw std::runtime_error(args[0] + " printed nothing at start");
    }
}

Daemon::~Daemon() {
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGTERM);
        if (!waitExit(pid_, 3000)) {
            kill(pid_, SIGKILL);
            waitExit(pid_, 3000);
        }
    }
    if (stdinFd_ >= 0)
        close(stdinFd_);
}

bool Daemon::running() const {
    if (pid_ <= 0 || exited_)
        return false;
    int status;
    // A successful waitpid reaps the child, after which the system may reuse its pid. exited_
    // remembers this so that the destructor does not signal an unrelated process.
    if (waitpid(pid_, &status, WNOHANG) == pid_)
        exited_ = true;
    return !exited_;
}

std::string RunCommand(const std::vector<std::string>& command, int* status) {
    std::vector<std::string> args = command;
    std::vector<char*> argv = argvOf(args);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        // Output is drained before waiting for the exit; a child that fills the pipe would
        // otherwise block and never end.
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int st = -1;
    if (rc == 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st))
        st = WEXITSTATUS(st);
    else
        st = -1;
    if (status)
        *status = st;
    return text;
}

int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the system to choose one, and getsockname then tells which. The result
    // is 0 if any step fails.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool WaitForListener(const std::string& host, int port, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 20) {
        // Each attempt uses a new socket, as one whose connect failed cannot be reused portably.
        // The host must be a numeric IPv4 address, because inet_pton does not look up names.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace testsupport

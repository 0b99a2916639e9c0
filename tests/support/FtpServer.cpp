#include "tests/support/FtpServer.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// Reads the first line from fd within the time given; empty on failure.
std::string readLine(int fd, int timeoutMs) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return {};
        pollfd p{fd, POLLIN, 0};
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

} // namespace

FtpServer::FtpServer(Options options) : options_(std::move(options)) {
    logPath_ = work_ / "ftpd.log";
    std::vector<std::string> args = {
        WENDLEMOOR_PYTHON, std::string(WENDLEMOOR_TEST_SUPPORT_DIR) + "/ftpd.py",
        "--root",          root_.path(),
        "--log",           logPath_,
        "--host",          options_.host,
        "--user",          options_.user,
        "--password",      options_.password};
    if (!options_.readerUser.empty()) {
        args.insert(args.end(), {"--reader", options_.readerUser, "--reader-password",
                                 options_.readerPassword});
    }
    for (const auto& f : options_.readOnlyFolders)
        args.insert(args.end(), {"--read-only-folder", f});
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdinFd_ = in[1];
    if (rc != 0) {
        close(out[0]);
        close(stdinFd_);
        throw std::runtime_error(std::string("cannot start the FTP server: ") + strerror(rc));
    }
    std::string line = readLine(out[0], 15000);
    close(out[0]);
    try {
        port_ = std::stoi(line);
    } catch (...) {
        port_ = 0;
    }
    if (port_ <= 0) {
        kill(pid_, SIGKILL);
        waitExit(pid_, 2000);
        close(stdinFd_);
        throw std::runtime_error("the FTP server did not start; its log: " + log());
    }
}

FtpServer::~FtpServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!waitExit(pid_, 3000)) {
            kill(pid_, SIGKILL);
            waitExit(pid_, 3000);
        }
    }
    if (stdinFd_ >= 0)
        close(stdinFd_);
}

std::string FtpServer::hostPort() const {
    if (options_.host.find(':') != std::string::npos)
        return "[" + options_.host + "]:" + std::to_string(port_);
    return options_.host + ":" + std::to_string(port_);
}

std::string FtpServer::log() const {
    std::ifstream in(logPath_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> FtpServer::logLines() const {
    std::vector<std::string> lines;
    std::string all = log();
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

int FtpServer::count(const std::string& text) const {
    int n = 0;
    for (const auto& l : logLines())
        if (l.find(text) != std::string::npos)
            ++n;
    return n;
}

std::vector<std::string> FtpServer::commands() const {
    std::vector<std::string> cmds;
    for (const auto& l : logLines()) {
        size_t at = l.find("] <- ");
        if (at != std::string::npos)
            cmds.push_back(l.substr(at + 5));
    }
    return cmds;
}

bool FtpServer::waitFor(const std::string& text, int n, int timeoutMs) const {
    for (int waited = 0;; waited += 10) {
        if (count(text) >= n)
            return true;
        if (waited >= timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace testsupport

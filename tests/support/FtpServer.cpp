/*
 * Starts a Python FTP server script as a child process over a temporary root and reads its
 * dialogue back from the log file it writes. The constructor turns the options into arguments and
 * takes the port from the first line the child prints. Queries read the log afresh, so an answer
 * holds for the moment of the call; a line that may still be on its way needs waitFor first.
 */
#include "tests/support/FtpServer.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

FtpServer::FtpServer(Options options) : options_(std::move(options)) {
    logPath_ = work_ / "ftpd.log";
    std::vector<std::string> args = {
        WENDLEMOOR_PYTHON, std::string(WENDLEMOOR_TEST_SUPPORT_DIR) + "/ftpd.py",
        "--root",          root_.path(),
        "--log",           logPath_,
        "--host",          options_.host,
        "--user",          options_.user,
        "--password",      options_.password};
    // An empty readerUser leaves out both arguments, so the default readerPassword alone makes no
    // second account.
    if (!options_.readerUser.empty()) {
        args.insert(args.end(), {"--reader", options_.readerUser, "--reader-password",
                                 options_.readerPassword});
    }
    for (const auto& f : options_.readOnlyFolders)
        args.insert(args.end(), {"--read-only-folder", f});
    if (!options_.tls.empty()) {
        args.insert(args.end(), {"--tls", options_.tls, "--tls-cert", options_.tlsCert, "--tls-key",
                                 options_.tlsKey});
        if (!options_.dataTlsCert.empty())
            args.insert(args.end(), {"--data-tls-cert", options_.dataTlsCert, "--data-tls-key",
                                     options_.dataTlsKey});
    }
    if (!options_.localTimes.empty())
        args.insert(args.end(), {"--local-times", options_.localTimes});
    // A child that prints no line and a line that is no number both throw; either becomes port 0,
    // so one error path below serves both.
    try {
        process_ = std::make_unique<Daemon>(std::move(args), true);
        port_ = std::stoi(process_->firstLine());
    } catch (...) {
        port_ = 0;
    }
    if (port_ <= 0) {
        // The child is ended before its log is read, so the message can hold what it wrote up to
        // its end.
        process_.reset();
        throw std::runtime_error("the FTP server did not start; its log: " + log());
    }
}

// Members go in reverse order of declaration: the process ends before the folders it serves and
// logs to are removed.
FtpServer::~FtpServer() = default;

std::string FtpServer::hostPort() const {
    // A colon marks an IPv6 address, which needs brackets to keep the port apart: "::1" with port
    // 2121 gives "[::1]:2121".
    if (options_.host.find(':') != std::string::npos)
        return "[" + options_.host + "]:" + std::to_string(port_);
    return options_.host + ":" + std::to_string(port_);
}

std::string FtpServer::log() const {
    return ReadLog(logPath_);
}

std::vector<std::string> FtpServer::logLines() const {
    std::vector<std::string> lines;
    std::string all = log();
    size_t start = 0;
    // A final newline adds no empty line, but a blank line inside counts: "a\n\nb\n" gives "a", ""
    // and "b". A last line without its newline is returned as far as it goes.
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
    return CountLogLines(logPath_, text);
}

std::vector<std::string> FtpServer::commands() const {
    std::vector<std::string> cmds;
    for (const auto& l : logLines()) {
        // The marker is five characters long, hence the + 5: "...] <- TYPE I" gives "TYPE I".
        // Replies and the server's notes lack the marker and drop out.
        size_t at = l.find("] <- ");
        if (at != std::string::npos)
            cmds.push_back(l.substr(at + 5));
    }
    return cmds;
}

bool FtpServer::waitFor(const std::string& text, int n, int timeoutMs) const {
    return WaitForLogLines(logPath_, text, n, timeoutMs);
}

} // namespace testsupport

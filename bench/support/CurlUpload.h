#pragma once
// What the upload benchmarks share: the curl command line as the anchor (one
// process, one connection for all its URLs), a whole process timed until it
// exits, and the median of the rounds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace benchsupport {

struct TUpload {
    std::string local, remote; // remote: absolute path on the server
};

// Seconds from spawning the command to its exit; ends the benchmark when it
// cannot run or does not exit 0. env: nullptr for ours.
inline double TimeProcess(std::vector<std::string> args, char** env = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), env ? env : environ) != 0) {
        std::fprintf(stderr, "cannot run %s\n", argv[0]);
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", argv[0], status);
        std::exit(1);
    }
    return t;
}

inline std::string CurlQuoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// One curl process over one connection: a config file of upload-file/url pairs.
inline double ViaCurl(const std::string& hostPort, const std::string& user,
                      const std::string& password, const std::vector<TUpload>& files,
                      const std::string& configPath) {
    {
        std::ofstream out(configPath);
        out << "silent\nshow-error\nfail\nftp-method = nocwd\n";
        out << "user = " << CurlQuoted(user + ":" + password) << "\n";
        for (const auto& f : files) {
            out << "upload-file = " << CurlQuoted(f.local) << "\n";
            out << "url = " << CurlQuoted("ftp://" + hostPort + "/%2F" + f.remote.substr(1))
                << "\n";
        }
    }
    return TimeProcess({"curl", "--disable", "-K", configPath});
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace benchsupport

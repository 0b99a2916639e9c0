// The first pass of wendlemoor-sync over 1,000 new files of 4 KiB, the whole
// process until it exits, against the curl command line sending the same
// files over one connection to the same pyftpdlib server, in one run.
// Rounds alternate who goes first; prints the medians and the ratio.

#include "bench/BenchUtil.h"
#include "tests/support/FtpServer.h"
#include "tests/support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

constexpr int Files = 1000;
constexpr int FileSize = 4096;
constexpr int Folders = 10;

struct Upload {
    std::string local, remote; // remote: absolute path on the server
};

// Seconds from spawning the command to its exit; ends the benchmark unless it
// exits 0.
double timeProcess(std::vector<std::string> args, char** env) {
    // These pointers lead into the strings of args, which is taken by value so that they are
    // writable and live until the child has exited. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = benchutil::Clock::now();
    pid_t pid;
    int status = -1;
    // The order of the tests matters: pid is set only if the spawn succeeded, and the exit code
    // means something only after a normal exit. If the spawn fails, status is still -1 in the
    // message.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), env) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", argv[0], status);
        std::exit(1);
    }
    return benchutil::seconds(start);
}

// The process's environment with a home, state and secret store of its own:
// no keyring answers (no bus), so the password comes from the file at once.
struct ChildEnv {
    std::vector<std::string> vars;
    // Points into vars, so vars must not grow once this is filled, and a copy of the object would
    // still point into the strings of the first.
    std::vector<char*> ptrs;
    explicit ChildEnv(const std::string& home) {
        // The names include the "=", so that a variable which merely starts alike, such as
        // HOMEPAGE=, is kept.
        auto replaced = [](const std::string& v) {
            for (const char* name : {"HOME=", "XDG_STATE_HOME=", "XDG_CONFIG_HOME=",
                                     "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY="})
                if (v.rfind(name, 0) == 0)
                    return true;
            return false;
        };
        // DISPLAY is dropped for good; the other four return below with values inside the given
        // home.
        for (char** e = environ; *e; ++e)
            if (!replaced(*e))
                vars.push_back(*e);
        vars.push_back("HOME=" + home);
        vars.push_back("XDG_STATE_HOME=" + home + "/state");
        vars.push_back("XDG_CONFIG_HOME=" + home + "/config");
        vars.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-such-bus");
        for (auto& v : vars)
            ptrs.push_back(v.data());
        ptrs.push_back(nullptr);
    }
};

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    testsupport::FtpServer server;
    testsupport::TempDir work("wendlemoor-bench");
    // One local tree serves both sides and all rounds; only the remote folder changes.
    const std::string site = work.mkdir("site");
    std::vector<Upload> files;
    for (int i = 0; i < Files; ++i) {
        std::string rel = "d";
        rel.append(std::to_string(i % Folders))
            .append("/f")
            .append(std::to_string(i))
            .append(".bin");
        files.push_back(
            {work.write("site/" + rel, benchutil::randomBytes(FileSize, unsigned(i) + 1)),
             "/" + rel});
    }

    // Makes the ten folders below a new top such as "sync0". As each round has its own top, no
    // upload replaces an earlier file and the check at the end can still look at every round.
    auto fresh = [&](const std::string& top) {
        for (int d = 0; d < Folders; ++d)
            std::filesystem::create_directories(server.path(top + "/d" + std::to_string(d)));
    };
    auto viaSync = [&](int round) {
        const std::string top = "sync" + std::to_string(round);
        fresh(top);
        // A new home holds no state from the round before, so each round is a first pass in which
        // all the files are new.
        const std::string home = work.mkdir("home" + std::to_string(round));
        const std::string ini = home + "/wendlemoor.ini";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the program is started.
        std::ofstream(ini) << "[Bench]\nHostname=" << server.hostPort()
                           << "\nUsername=" << server.user() << "\nPassword=" << server.password()
                           << "\nLocaldir=" << site << "\nHostdir=/" << top << "/\nFilename=*.*\n";
        // Has to live until timeProcess returns, as the child's environment is passed as pointers
        // into it.
        ChildEnv env(home);
        // With sh -c the first argument after the script is $0, here the program, and the next is
        // $1, the ini file. exec replaces the shell, so the process waited for is the program
        // itself and its exit code is the one tested. The quotes keep paths with spaces whole.
        return timeProcess({"sh", "-c",
                            std::string("exec \"$0\" --ini \"$1\" startstop >/dev/null"),
                            WENDLEMOOR_SYNC_EXE, ini},
                           env.ptrs.data());
    };
    auto viaCurl = [&](int round) {
        const std::string top = "curl" + std::to_string(round);
        fresh(top);
        // A copy, because files keeps the paths without a top for the other rounds and the final
        // check.
        std::vector<Upload> under = files;
        for (auto& f : under)
            f.remote = "/" + top + f.remote;
        // One curl process; it keeps its connection across the URLs of its config.
        const std::string config = work / "curl.cfg";
        {
            // The block closes the config before curl is started; each round overwrites the one
            // before.
            std::ofstream out(config);
            out << "silent\nshow-error\nfail\nftp-method = nocwd\n";
            out << "user = " << benchutil::quoted(server.user() + ":" + server.password()) << "\n";
            for (const auto& f : under) {
                out << "upload-file = " << benchutil::quoted(f.local) << "\n";
                out << "url = "
                    << benchutil::quoted("ftp://" + server.hostPort() + "/%2F" + f.remote.substr(1))
                    << "\n";
            }
        }
        // curl runs in the unchanged environment; --disable, as its first argument, keeps the
        // user's .curlrc out of the measurement.
        return timeProcess({"curl", "--disable", "-K", config}, environ);
    };

    std::vector<double> sync, curl;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            sync.push_back(viaSync(r));
            curl.push_back(viaCurl(r));
        } else {
            curl.push_back(viaCurl(r));
            sync.push_back(viaSync(r));
        }
    }
    // Runs after all timing, so that reading the files cannot disturb a round. A path is put
    // together from top, round and remote name, as in "sync0/d3/f13.bin"; any size but 4096 fails
    // the benchmark.
    for (int r = 0; r < rounds; ++r)
        for (const auto& f : files)
            for (const std::string top : {"sync", "curl"})
                if (std::filesystem::file_size(server.path(top + std::to_string(r) + f.remote)) !=
                    FileSize) {
                    std::fprintf(stderr, "not sent whole: %s%d%s\n", top.c_str(), r,
                                 f.remote.c_str());
                    return 1;
                }

    // The rates below divide the file count by the median: 1000 files in 0.5 s would print 2000.0
    // files/s.
    const double s = benchutil::median(sync), c = benchutil::median(curl);
    std::printf("%d rounds, %d files of 4 KiB in %d folders, pyftpdlib on loopback, whole "
                "processes\n",
                rounds, Files, Folders);
    std::printf("wendlemoor-sync startstop  median %7.3f s  %7.1f files/s\n", s, Files / s);
    std::printf("curl -K (one connection)   median %7.3f s  %7.1f files/s\n", c, Files / c);
    std::printf("ratio wendlemoor-sync / curl time: %.2fx (lower is better; aim <= 1.2x)\n", s / c);
    return 0;
}

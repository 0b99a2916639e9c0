// The real program, as a kill or a logout meets it: SIGTERM, SIGINT and SIGHUP
// close the window the way the user would, so the pass ends properly.
#include "tests/support/ScriptedFtpPeer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

// The portable layout: the program with its wendlemoor.ini beside it.
struct Install {
    testsupport::TempDir dir{"wendlemoor-exe"};
    std::string exe = dir / "wendlemoor";
    explicit Install(const std::string& ini) {
        std::filesystem::copy_file(WENDLEMOOR_EXE, exe);
        std::ofstream(dir / "wendlemoor.ini") << ini;
    }
};

// Waits (bounded) for the child to end; its status, or -1 when still running.
int waitExit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

} // namespace

TEST(ProgramSignals, eachTerminationSignalEndsAStalledPassAndTheProgram) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        testsupport::ScriptedFtpPeer peer;
        testsupport::ScriptedFtpPeer::Action stall;
        stall.withholdFinal = true;
        peer.on("STOR", stall);
        testsupport::TempDir site{"wendlemoor-site"};
        site.write("a.txt", "a");
        Install install("[Default]\nHostname=" + peer.hostPort() +
                        "\nUsername=u\nLocaldir=" + site.path() + "\nHostdir=/\nFilename=*.*\n");
        std::string platform = "offscreen";
        char* argv[] = {install.exe.data(), const_cast<char*>("-platform"), platform.data(),
                        const_cast<char*>("start"), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, install.exe.c_str(), nullptr, nullptr, argv, environ), 0);
        ASSERT_TRUE(peer.waitFor("STOR", 1, std::chrono::milliseconds(20000)));
        ::kill(pid, sig);
        const int status = waitExit(pid, std::chrono::seconds(10));
        if (status == -1) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            FAIL() << "still running after the signal";
        }
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

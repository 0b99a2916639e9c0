// The real program, as a kill or a logout meets it: SIGTERM, SIGINT and SIGHUP
// close the window the way the user would, so the pass ends properly.
#include "engine/SyncEngine.h"
#include "tests/support/FtpServer.h"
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
#include <random>
#include <string>
#include <thread>

extern char** environ;

namespace {

// The portable layout: the program with its wendlemoor.ini beside it.
struct Install {
    testsupport::TempDir dir{"wendlemoor-exe"};
    std::string exe = dir / "wendlemoor";
    testsupport::TempDir state{"wendlemoor-state"};
    explicit Install(const std::string& ini) {
        ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
        std::filesystem::copy_file(WENDLEMOOR_EXE, exe);
        std::ofstream(dir / "wendlemoor.ini") << ini;
    }
};

pid_t spawn(const Install& install, const char* argument) {
    std::string exe = install.exe;
    char* argv[] = {exe.data(), const_cast<char*>("-platform"), const_cast<char*>("offscreen"),
                    const_cast<char*>(argument), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    return pid;
}

std::string iniFor(const testsupport::FtpServer& server, const std::string& site) {
    // The password through the key an earlier version wrote: no store needed.
    return "[Default]\nHostname=" + server.hostPort() + "\nUsername=" + server.user() +
           "\nPassword=" + server.password() + "\nLocaldir=" + site + "\nHostdir=/\nFilename=*.*\n";
}

bool sameOnServer(const testsupport::FtpServer& server, const testsupport::TempDir& site,
                  const std::vector<std::string>& names) {
    for (const auto& n : names)
        if (testsupport::readFile(server.path(n)) != testsupport::readFile(site / n))
            return false;
    return true;
}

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

// Killed at random moments, passes and state writes included, then started
// again: every edit reaches the server, those stamped in the past included.
TEST(ProgramState, killedAtRandomMomentsThenStartedAgainLosesNothing) {
    testsupport::FtpServer server;
    testsupport::TempDir site{"wendlemoor-site"};
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt");
        std::filesystem::create_directories(server.path("d" + std::to_string(i % 4)));
        site.write(names.back(), "v0 " + names.back());
    }
    Install install(iniFor(server, site.path()));
    const std::string stateFolder = install.state / "wendlemoor";
    auto stateWritten = [&] {
        if (!std::filesystem::exists(stateFolder))
            return false;
        for (const auto& e : std::filesystem::directory_iterator(stateFolder))
            if (e.path().extension() == ".state")
                return true;
        return false;
    };
    // A first use that completes, so the target has a state.
    pid_t pid = spawn(install, "start");
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 2000 && !stateWritten(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(stateWritten());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    std::mt19937 random(std::random_device{}());
    const auto lastYear = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE(round);
        // Edits while closed: some stamped in the past, as an unpacked archive leaves them.
        for (int k = 0; k < 3; ++k) {
            const std::string& n = names[random() % names.size()];
            const std::string bytes =
                "v" + std::to_string(round) + "." + std::to_string(k) + " " + n;
            if (k == 0)
                site.write(n, bytes, lastYear + std::chrono::hours(round));
            else
                site.write(n, bytes);
        }
        pid = spawn(install, "start");
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    pid = spawn(install, "start");
    ASSERT_GT(pid, 0);
    bool same = false;
    for (int i = 0; i < 3000 && !same; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        same = sameOnServer(server, site, names);
    }
    ::kill(pid, SIGTERM);
    EXPECT_NE(waitExit(pid, std::chrono::seconds(10)), -1);
    for (const auto& n : names)
        EXPECT_EQ(testsupport::readFile(server.path(n)), testsupport::readFile(site / n)) << n;
}

// A second copy that switches on for a target another process synchronizes is
// refused, naming that process.
TEST(ProgramLock, secondCopyOnTheSameTargetIsRefusedNamingTheOtherProcess) {
    testsupport::FtpServer server;
    testsupport::TempDir site{"wendlemoor-site"};
    Install install(iniFor(server, site.path()));
    const pid_t pid = spawn(install, "start");
    ASSERT_GT(pid, 0);
    const std::string stateFolder = install.state / "wendlemoor";
    // Held, not merely there: the file exists before its flock is taken, and
    // the holder writes its PID (with a line end) only once it holds it.
    auto locked = [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(stateFolder, ec))
            if (e.path().extension() == ".lock" &&
                testsupport::readFile(e.path().string()) == std::to_string(pid) + "\n")
                return true;
        return false;
    };
    for (int i = 0; i < 2000 && !locked(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(locked());

    struct FrontEnd : SyncEngine::TFrontEnd {
        SyncEngine::TPassSettings settings;
        std::vector<std::string> lines;
        void AddMessage(const std::string& t, int) override { lines.push_back(t); }
        SyncEngine::TPassSettings ReadSettings() override { return settings; }
        void RunningChanged(bool) override {}
        void SearchDone(std::int32_t) override {}
        void PassThreadEnded(bool) override {}
        void ArmTimer(int) override {}
        void StopTimer() override {}
        void ShowError(const std::string&) override {}
    } fe;
    fe.settings = {{},   server.hostPort(), server.user(), server.password(), site.path(), "/",
                   "*.*"};
    SyncEngine::TEngineOptions o;
    o.UploadQuiet = std::chrono::milliseconds(0); // no wait for fresh files
    o.StateFolder = stateFolder;
    {
        SyncEngine::TSyncEngine engine(fe, o);
        EXPECT_THROW(engine.ToggleRun(), std::runtime_error);
        EXPECT_FALSE(engine.Running());
    }
    ASSERT_FALSE(fe.lines.empty());
    EXPECT_NE(fe.lines.back().find("process " + std::to_string(pid)), std::string::npos)
        << fe.lines.back();

    ::kill(pid, SIGTERM);
    EXPECT_NE(waitExit(pid, std::chrono::seconds(10)), -1);
}

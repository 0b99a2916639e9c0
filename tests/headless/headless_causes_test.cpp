// wendlemoor-sync's front end in this process, with the waits shortened: a
// lasting cause is said on standard error as it begins and as it ends, also
// without --verbose, and not at each try in between.

#include "headless/SyncHeadless.h"
#include "tests/support/FtpServer.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

using namespace std::chrono_literals;
using testsupport::FtpServer;
using testsupport::TempDir;

namespace {

// Matches may overlap, as the search resumes one character after the last hit: "aa" is found twice
// in "aaa". Case counts too.
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(HeadlessCauses, aMissingRemoteFolderIsSaidOnStandardErrorAsItBeginsAndEnds) {
    FtpServer server;
    // Only www exists at first, so index.html has a place to go while sub/a.txt meets a missing
    // folder.
    std::filesystem::create_directories(server.path("www"));
    TempDir site{"wendlemoor-site"};
    site.write("index.html", "<html/>");
    site.write("sub/a.txt", "a");
    TempDir home{"wendlemoor-home"};
    const std::string ini = home.write(
        "wendlemoor.ini", "[Site]\nHostname=" + server.hostPort() + "\nUsername=" + server.user() +
                              "\nPassword=" + server.password() + "\nLocaldir=" + site.path() +
                              "\nHostdir=/www\nFilename=*.*\nWatch=0\n");
    SyncHeadless::TOptions o;
    o.ConfigPath = ini;
    o.SecretWait = 200ms;
    o.StopAfterPass = false; // start
    o.Engine.StateFolder = home / "state";
    o.Engine.PauseScale = 0.02;
    o.Engine.RetryDelayMin = 100ms;
    o.Engine.RetryDelayMax = 400ms;
    o.Engine.UploadQuiet = 0ms;
    // A file for each stream, so that what is said on standard error can be counted apart from
    // standard output.
    const std::string outPath = home / "out", errPath = home / "err";
    o.Out = std::fopen(outPath.c_str(), "w");
    o.Err = std::fopen(errPath.c_str(), "w");
    auto read = [](const std::string& path) {
        // Null flushes every open output stream, so text still buffered in o.Out or o.Err is in
        // the file before it is read by its path.
        std::fflush(nullptr);
        return testsupport::readFile(path);
    };
    // Not an exit status the test expects: if the callback never runs, the check for 0 at the end
    // fails.
    int code = -1;
    {
        // The inner block destroys the front end before its two streams are closed; code outlives
        // it because the callback writes to it by reference.
        SyncHeadless::TSyncHeadless front(o, [&](int c) { code = c; });
        front.Start();
        // The owner thread's events run while the test waits.
        auto until = [&](const std::function<bool()>& done) {
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (!done() && std::chrono::steady_clock::now() < end)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            // Asked once more, so a condition met during the last round of events still counts
            // after the deadline.
            return done();
        };
        auto waitFor = [&](const std::string& what) {
            return until([&] { return read(errPath).find(what) != std::string::npos; });
        };
        ASSERT_TRUE(waitFor("Remote folder missing : /www/sub/")) << read(outPath);
        // Tried again a few times (the delays grow from 100 ms), then mended.
        ASSERT_TRUE(until([&] { return server.count("<- STOR /www/sub/") >= 3; })) << server.log();
        // Made only after three stores were tried, so a message repeated at each try would show in
        // the counts below.
        std::filesystem::create_directories(server.path("www/sub"));
        ASSERT_TRUE(waitFor("Cleared: remote folder missing (")) << read(errPath);
        front.Terminate();
    }
    std::fclose(o.Out);
    std::fclose(o.Err);
    EXPECT_EQ(code, 0);
    const std::string err = read(errPath);
    // One line as the cause begins and one as it ends; a single repeat would make three.
    EXPECT_EQ(Count(err, "\n"), 2) << err;
    EXPECT_EQ(Count(err, "wendlemoor-sync: Remote folder missing : /www/sub/"), 1) << err;
    EXPECT_EQ(Count(read(outPath), "Remote folder missing"), 1);
    EXPECT_EQ(testsupport::readFile(server.path("www/sub/a.txt")), "a");
}

// Passes over real temp trees through the real search and a real FTP client:
// what reaches a pyftpdlib server, what stays owed after a failure that may
// pass, what is given up after a lasting refusal, and the wait between
// connection attempts. Faults a real server will not produce on demand come
// from the scripted peer.

#include "engine/SyncPass.h"

#include "ftp/FtpClient.h"
#include "platform/DateTime.h"
#include "search/FindFile.h"
#include "tests/support/FtpServer.h"
#include "tests/support/ScriptedFtpPeer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using platform::TFileTime;
using testsupport::FtpServer;
using testsupport::readFile;
using testsupport::ScriptedFtpPeer;
using testsupport::TempDir;

namespace {

constexpr TFileTime kSecond = 1'000'000'000;

struct Line {
    int pane;
    std::string text;
};

// A port on loopback that refuses connections.
std::string closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// The window's part of a pass, without the window: the search over a local
// folder feeding the decisions, then the upload.
class Rig {
public:
    SyncPass::TSyncPass pass;
    FindFile::TFindFile search;
    ftp::TFtpClient client;
    std::vector<Line> lines;

    Rig() {
        pass.Running = true;
        search.OnFound = [this](FindFile::TFindFile*, const std::string& folder,
                                platform::TSearchRec& entry) {
            for (auto& l : pass.EntryFound(folder, entry))
                lines.push_back({1, l});
        };
        client.Timeout = 5;
    }

    void login(const std::string& hostPort, const std::string& user, const std::string& pw) {
        client.HostName = hostPort;
        client.UserName = user;
        client.PassWord = pw;
    }
    void login(const FtpServer& s) { login(s.hostPort(), s.user(), s.password()); }

    // Search and decisions; returns the pane-1 lines of the walk.
    std::vector<std::string> walk(const std::string& local, const std::string& remote = "/www/") {
        lines.clear();
        pass.BeginPass(local, remote, platform::FileTimeNow());
        search.SetLocation(local);
        search.SetFilename("*.*");
        search.Execute();
        return pane(1);
    }

    std::uint64_t upload(TFileTime now = platform::FileTimeNow()) {
        const auto errors = pass.Upload(
            client,
            [this](const std::string& t, int p) {
                lines.push_back({p, t});
            },
            now);
        pass.PassCompleted();
        return errors;
    }

    std::vector<std::string> pane(int p) const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.pane == p)
                out.push_back(l.text);
        return out;
    }
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& e : pass.SendList)
            out.push_back(e.HostFileName);
        return out;
    }
};

// An action of the peer with one field set (designated initialisers would
// leave the others to -Wmissing-field-initializers).
template <typename Set> ScriptedFtpPeer::Action action(Set set) {
    ScriptedFtpPeer::Action a;
    set(a);
    return a;
}

const auto kOld = std::chrono::system_clock::now() - std::chrono::hours(72);

} // namespace

TEST(PassUpload, firstPassSendsTodaysFilesThenLaterPassesSendChangedAndCopiedInFiles) {
    FtpServer server;
    TempDir site;
    std::filesystem::create_directories(server.path("www/img"));
    site.write("index.html", "<html>");
    site.write("img/logo.png", std::string("\x89PNG\r\n\x1a\n\0\r\n", 11));
    site.write("old.css", "body{}", kOld);
    site.write("img/old.gif", "GIF89a", kOld);

    Rig rig;
    rig.login(server);
    rig.pass.ResetFirstPass();
    rig.walk(site.path());
    auto walked = rig.pane(1);
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, (std::vector<std::string>{"changed : img/logo.png", "changed : index.html"}));
    EXPECT_EQ(rig.pass.KnownFiles.size(), 4u);
    EXPECT_EQ(rig.upload(), 0u);
    EXPECT_EQ(readFile(server.path("www/index.html")), "<html>");
    EXPECT_EQ(readFile(server.path("www/img/logo.png")), readFile(site / "img/logo.png"));
    EXPECT_FALSE(std::filesystem::exists(server.path("www/old.css")));

    // Later pass: one old file written again, one file copied in with an old stamp.
    site.write("old.css", "body{color:red}");
    site.write("img/copied.jpg", "JFIF", kOld);
    walked = rig.walk(site.path());
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, (std::vector<std::string>{"changed : img/copied.jpg", "changed : old.css"}));
    EXPECT_EQ(rig.upload(), 0u);
    EXPECT_EQ(readFile(server.path("www/old.css")), "body{color:red}");
    EXPECT_EQ(readFile(server.path("www/img/copied.jpg")), "JFIF");
    ASSERT_TRUE(server.waitFor("<- QUIT", 2));
    EXPECT_EQ(server.count("<- USER "), 2);
}

TEST(PassUpload, everyEntryGoesOverOneConnectionAndAnEmptyQueueOpensNone) {
    FtpServer server;
    TempDir site;
    std::filesystem::create_directories(server.path("www/a/b"));
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) {
        const std::string rel = (i % 3 == 0   ? ""
                                 : i % 3 == 1 ? "a/"
                                              : "a/b/") +
                                std::string("f ") + std::to_string(i) + ".txt";
        site.write(rel, "bytes of " + rel, kOld);
        names.push_back(rel);
    }

    Rig rig;
    rig.login(server);
    rig.pass.FirstSearch = false;
    rig.walk(site.path());
    ASSERT_EQ(rig.pass.SendList.size(), 30u);
    const auto order = rig.sent();
    EXPECT_EQ(rig.upload(), 0u);
    EXPECT_EQ(rig.pane(1).end()[-2], "Sending 30 files");
    EXPECT_EQ(rig.pane(1).back(), "Sent 30 files");
    EXPECT_FALSE(rig.client.Connected());

    ASSERT_TRUE(server.waitFor("<- QUIT"));
    EXPECT_EQ(server.count("<- USER "), 1);
    EXPECT_EQ(server.count("<- TYPE I"), 1);
    std::vector<std::string> stores;
    for (const auto& c : server.commands())
        if (c.rfind("STOR ", 0) == 0)
            stores.push_back(c.substr(5));
    EXPECT_EQ(stores, order);
    for (const auto& rel : names)
        EXPECT_EQ(readFile(server.path("www/" + rel)), "bytes of " + rel) << rel;

    // Nothing changed: no line, no connection.
    EXPECT_TRUE(rig.walk(site.path()).empty());
    EXPECT_EQ(rig.upload(), 0u);
    EXPECT_TRUE(rig.lines.empty());
    EXPECT_EQ(server.count("<- USER "), 1);
}

TEST(PassUpload, storeRefusedForGoodIsLoggedAndLeftUntilWrittenAgain) {
    FtpServer::Options o;
    o.readOnlyFolders = {"www/locked"};
    FtpServer server(o);
    std::filesystem::create_directories(server.path("www"));
    TempDir site;
    site.write("missing/a.txt", "a", kOld); // no such remote folder
    site.write("locked/b.txt", "b", kOld);  // no permission
    site.write("c.txt", "c", kOld);

    Rig rig;
    rig.login(server);
    rig.pass.FirstSearch = false;
    rig.walk(site.path());
    EXPECT_EQ(rig.upload(), 2u);
    EXPECT_EQ(rig.pane(1).back(), "Sent 1 of 3 files: 2 refused");
    const auto errors = rig.pane(2);
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& e : errors)
        EXPECT_EQ(e.substr(0, 3), "550") << e;
    EXPECT_EQ(readFile(server.path("www/c.txt")), "c");
    EXPECT_TRUE(rig.pass.PendingFiles.empty());

    EXPECT_TRUE(rig.walk(site.path()).empty());
    EXPECT_EQ(rig.upload(), 0u);
    EXPECT_EQ(server.count("<- USER "), 1);

    site.write("missing/a.txt", "a2");
    EXPECT_EQ(rig.walk(site.path()), std::vector<std::string>{"changed : missing/a.txt"});
}

TEST(PassUpload, failedLoginKeepsEveryFilePendingAndTheNextAttemptAfterTheWaitSendsThem) {
    FtpServer server;
    std::filesystem::create_directories(server.path("www/sub"));
    TempDir site;
    site.write("a.txt", "a", kOld);
    site.write("sub/b.txt", "b", kOld);

    Rig rig;
    rig.login(server.hostPort(), server.user(), "wrong");
    rig.pass.FirstSearch = false;
    const TFileTime t0 = platform::FileTimeNow();
    rig.walk(site.path());
    EXPECT_EQ(rig.upload(t0), 0u);
    // The cause in words, then what became of the files.
    const auto all = rig.pane(1);
    ASSERT_GE(all.size(), 3u);
    const std::vector<std::string> said(all.end() - 3, all.end());
    EXPECT_EQ(said[0], "Sending 2 files");
    EXPECT_EQ(said[1], "Login refused by " + server.hostPort() +
                           " (530 Authentication failed.): check the user name and password");
    EXPECT_EQ(said[2], "Sent none of 2 files: 2 owed, login refused; next try in 10 s");
    ASSERT_EQ(rig.pane(2).size(), 1u);
    EXPECT_EQ(rig.pane(2)[0].substr(0, 3), "530");
    EXPECT_EQ(rig.pass.PendingFiles.size(), 2u);
    ASSERT_TRUE(server.waitFor("-> 530"));
    EXPECT_EQ(server.count("<- QUIT"), 0);

    // Before the wait is over: queued again, but no attempt.
    rig.login(server);
    auto walked = rig.walk(site.path());
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, (std::vector<std::string>{"pending : a.txt", "pending : sub/b.txt"}));
    const std::size_t before = rig.pane(1).size();
    rig.upload(t0 + 9 * kSecond);
    EXPECT_TRUE(rig.pass.LastUploadWaited());
    EXPECT_EQ(rig.pane(1).size(), before) << "the cause was said; the wait says nothing";
    EXPECT_TRUE(rig.pane(2).empty());
    EXPECT_EQ(server.count("<- USER "), 1);

    rig.walk(site.path());
    EXPECT_EQ(rig.upload(t0 + 11 * kSecond), 0u);
    EXPECT_EQ(rig.pane(1).back(), "Sent 2 files");
    EXPECT_EQ(readFile(server.path("www/sub/b.txt")), "b");
    EXPECT_TRUE(rig.pass.PendingFiles.empty());
    EXPECT_TRUE(rig.walk(site.path()).empty());
}

TEST(PassUpload, retryWaitDoublesPerFailedConnectionUpToItsCapAndResetsOnSuccess) {
    FtpServer server;
    TempDir site;
    const std::string file = site.write("a.txt", "a", kOld);
    const std::string refused = closedPort();

    Rig rig;
    rig.pass.RetryDelayMin = 1s;
    rig.pass.RetryDelayMax = 5s;
    const TFileTime ms = kSecond / 1000;
    // Each step: the moment of Upload (injected, nothing sleeps), whether it
    // may connect, and whether the server is there.
    struct Step {
        TFileTime at;
        bool attempt;
        bool reachable;
    };
    // Waits 1, 2, 4 s, then capped at 5 s; a success resets to 1 s. The steps
    // keep 200 ms of margin for the time a refused connect takes.
    const Step steps[] = {
        {0, true, false},           {900 * ms, false, false},   {1100 * ms, true, false},
        {2900 * ms, false, false},  {3300 * ms, true, false},   {7000 * ms, false, false},
        {7500 * ms, true, false},   {12200 * ms, false, false}, {12700 * ms, true, false},
        {17400 * ms, false, false}, {17900 * ms, true, true},   {18000 * ms, true, false},
        {18800 * ms, false, false}, {19200 * ms, true, false},
    };
    const TFileTime t0 = platform::FileTimeNow();
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.at / ms) + " ms");
        if (s.reachable)
            rig.login(server);
        else
            rig.login(refused, "u", "p");
        rig.lines.clear();
        rig.pass.SendList = {{file, "/a.txt"}};
        rig.pass.Upload(
            rig.client,
            [&](const std::string& t, int p) {
                rig.lines.push_back({p, t});
            },
            t0 + s.at);
        EXPECT_EQ(rig.pass.LastUploadWaited(), !s.attempt);
        if (s.attempt) {
            EXPECT_EQ(rig.pane(2).size(), s.reachable ? 0u : 1u);
        }
    }
    EXPECT_EQ(server.count("<- USER "), 1);
    EXPECT_EQ(readFile(server.path("a.txt")), "a");
}

// Each fault hits the first store; every file it leaves owed is queued again
// by the next pass and reaches the real server.
TEST(PassUpload, storeFailureThatMayPassLeavesTheFilePendingForTheNextPass) {
    struct Case {
        const char* what;
        ScriptedFtpPeer::Action action;
        std::vector<std::string> pending;
        bool everyStore = false;
    };
    const Case cases[] = {
        {"451 after the data",
         action([](auto& a) { a.finalReply = "451 Local error in processing.\r\n"; }),
         {"a.txt"}},
        {"data connection dropped at every try",
         action([](auto& a) { a.dropAfter = 3; }),
         {"a.txt", "b.txt"},
         true},
        {"control connection lost",
         action([](auto& a) { a.closeAfterData = true; }),
         {"a.txt", "b.txt"}},
        {"final reply withheld",
         action([](auto& a) { a.withholdFinal = true; }),
         {"a.txt", "b.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir site;
        site.write("a.txt", "first file", kOld);
        site.write("b.txt", "second file", kOld);
        Rig rig;
        rig.client.Timeout = 1;
        rig.pass.FirstSearch = false;
        {
            ScriptedFtpPeer peer;
            if (c.everyStore)
                peer.always("STOR", c.action);
            else
                peer.on("STOR", c.action);
            rig.login(peer.hostPort(), "u", "p");
            rig.walk(site.path(), "/");
            std::sort(rig.pass.SendList.begin(), rig.pass.SendList.end(),
                      [](const auto& x, const auto& y) { return x.HostFileName < y.HostFileName; });
            const auto errors = rig.upload();
            EXPECT_EQ(errors, c.pending.size());
            EXPECT_EQ(rig.pane(1).back(),
                      c.pending.size() == 1 ? "Sent 1 of 2 files: 1 owed"
                                            : "Sent none of 2 files: 2 owed");
            EXPECT_EQ(peer.connections(), 1);
        }
        std::vector<std::string> owed;
        for (const auto& p : rig.pass.PendingFiles)
            owed.push_back(p.substr(site.path().size() + 1));
        std::sort(owed.begin(), owed.end());
        EXPECT_EQ(owed, c.pending);

        FtpServer server;
        rig.login(server);
        auto walked = rig.walk(site.path(), "/");
        std::sort(walked.begin(), walked.end());
        std::vector<std::string> expected;
        for (const auto& p : c.pending)
            expected.push_back("pending : " + p);
        EXPECT_EQ(walked, expected);
        EXPECT_EQ(rig.upload(), 0u);
        for (const auto& p : c.pending)
            EXPECT_EQ(readFile(server.path(p)), readFile(site / p));
        EXPECT_TRUE(rig.pass.PendingFiles.empty());
    }
}

// A data connection that fails with the control connection in step is tried
// again at once, a bounded number of times, on the same connection; only a
// file that fails every try is left owed, and nothing is called refused.
TEST(PassUpload, failedDataConnectionIsTriedAgainWithinThePass) {
    struct Case {
        const char* what;
        ScriptedFtpPeer::Action action;
        int failures; // stores of a.txt that meet it
        bool sent;
    };
    const Case cases[] = {
        {"425 once", action([](auto& a) {
             a.reply = "425 Unable to identify the local data socket: Address already in use\r\n";
         }),
         1, true},
        {"426 twice", action([](auto& a) { a.dropAfter = 3; }), 2, true},
        {"425 at every try",
         action([](auto& a) { a.reply = "425 Can't open data connection.\r\n"; }), 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir site;
        site.write("a.txt", "first file", kOld);
        site.write("b.txt", "second file", kOld);
        Rig rig;
        rig.pass.FirstSearch = false;
        ScriptedFtpPeer peer;
        for (int i = 0; i < c.failures; ++i)
            peer.on("STOR", c.action);
        rig.login(peer.hostPort(), "u", "p");
        rig.walk(site.path(), "/");
        std::sort(rig.pass.SendList.begin(), rig.pass.SendList.end(),
                  [](const auto& x, const auto& y) { return x.HostFileName < y.HostFileName; });
        EXPECT_EQ(rig.upload(), c.sent ? 0u : 1u);
        EXPECT_EQ(peer.connections(), 1);
        EXPECT_EQ(peer.count("STOR /a.txt"), std::min(c.failures + 1, 3));
        EXPECT_EQ(peer.count("STOR /b.txt"), 1);
        std::vector<std::string> stored;
        for (const auto& st : peer.stored())
            if (st.complete)
                stored.push_back(st.name + "=" + st.bytes);
        EXPECT_EQ(stored.back(), "/b.txt=second file");
        EXPECT_EQ(stored.front() == "/a.txt=first file", c.sent);
        EXPECT_EQ(rig.pass.PendingFiles.size(), c.sent ? 0u : 1u);
        EXPECT_TRUE(rig.pass.RefusedFiles.empty());
    }
}

TEST(PassUpload, stopDuringAStalledStoreFailsItAndTheRestAtOnceAndKeepsThemPending) {
    TempDir site;
    for (const char* n : {"a.txt", "b.txt", "c.txt"})
        site.write(n, std::string(200'000, 'x'), kOld);
    Rig rig;
    rig.client.Timeout = 30; // an abort that did not work would show as a 30 s wait
    rig.pass.FirstSearch = false;
    {
        ScriptedFtpPeer peer;
        peer.on("STOR", action([](auto& a) { a.stallAfter = 1000; }));
        rig.login(peer.hostPort(), "u", "p");
        rig.walk(site.path(), "/");
        std::thread stop([&] {
            peer.waitFor("STOR");
            std::this_thread::sleep_for(50ms);
            rig.pass.Running = false;
            rig.client.Abort(); // what "Stop" does, from another thread
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(rig.upload(), 3u);
        stop.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        EXPECT_EQ(rig.pane(1).back(), "Sent none of 3 files: 3 owed");
        EXPECT_EQ(rig.pane(2).size(), 3u);
        EXPECT_EQ(peer.count("STOR"), 1);
    }
    EXPECT_EQ(rig.pass.PendingFiles.size(), 3u);

    FtpServer server;
    rig.login(server);
    rig.pass.Running = true;
    EXPECT_EQ(rig.walk(site.path(), "/").size(), 3u);
    EXPECT_EQ(rig.upload(), 0u);
    EXPECT_EQ(readFile(server.path("c.txt")), readFile(site / "c.txt"));
}

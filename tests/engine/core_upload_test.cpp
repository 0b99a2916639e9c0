// Passes over real temp trees through the real search and a real FTP client:
// what reaches a pyftpdlib server, what stays owed after a failure that may
// pass, what is given up after a lasting refusal, and the wait between
// connection attempts. Faults a real server will not produce on demand come
// from the scripted peer.

#include "engine/SyncPass.h"

#include "ftp/FtpClient.h"
#include "platform/DateTime.h"
#include "platform/FileIdentity.h"
#include "platform/OpenBelow.h"
#include "platform/Paths.h"
#include "search/FindFile.h"
#include "tests/support/FtpServer.h"
#include "tests/support/LinuxSide.h"
#include "tests/support/Links.h"
#include "tests/support/ScriptedFtpPeer.h"
#include "tests/support/SftpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/VsftpdServer.h"
#ifndef _WIN32
#include "tests/support/NoFreeDescriptor.h"
#endif
#include "tests/support/TlsFiles.h"

#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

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
// How often a pass tries a store whose data connection failed.
constexpr int kStoreTries = 3;

struct Line {
    int pane;
    std::string text;
};

// A port on loopback that refuses connections.
std::string closedPort() {
#ifdef _WIN32
    return "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
#else
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
#endif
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

// Bytes that show where in a file they were taken from.
std::string ftpBytes(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = char((i * 131 + i / 4096) & 0xff);
    return s;
}

// A relative name as the panes show it: in the system's spelling.
std::string nat(std::string s) {
    for (char& c : s)
        if (c == '/')
            c = platform::PathDelim;
    return s;
}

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
    EXPECT_EQ(walked,
              (std::vector<std::string>{nat("changed : img/logo.png"), "changed : index.html"}));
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
    EXPECT_EQ(walked,
              (std::vector<std::string>{nat("changed : img/copied.jpg"), "changed : old.css"}));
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
    // Each under its temporary name, checked, then renamed into place.
    std::vector<std::string> stores, renamed, temporary;
    for (const auto& c : server.commands()) {
        if (c.rfind("STOR ", 0) == 0)
            stores.push_back(c.substr(5));
        if (c.rfind("RNTO ", 0) == 0)
            renamed.push_back(c.substr(5));
    }
    for (const auto& o : order)
        temporary.push_back(SyncPass::TemporaryName(o));
    EXPECT_EQ(stores, temporary);
    EXPECT_EQ(renamed, order);
    EXPECT_EQ(server.count("<- SIZE "), 30);
    for (const auto& rel : names)
        EXPECT_EQ(readFile(server.path("www/" + rel)), "bytes of " + rel) << rel;

    // Nothing changed: no line, no connection.
    EXPECT_TRUE(rig.walk(site.path()).empty());
    EXPECT_EQ(rig.upload(), 0u);
    EXPECT_TRUE(rig.lines.empty());
    EXPECT_EQ(server.count("<- USER "), 1);
}

// A refusal its user can mend on the server (a missing folder, no
// permission) is a cause said once: its files stay owed and wait for its
// next try, at growing delays, while other files go on; a missing folder's
// other files are not tried; once mended, the next try sends them and the
// cause is said to be over.
TEST(PassUpload, refusalsTheServerCanMendWaitForTheirNextTryAndAreSaidOnce) {
    FtpServer::Options o;
    o.readOnlyFolders = {"www/locked"};
    FtpServer server(o);
    std::filesystem::create_directories(server.path("www"));
    TempDir site;
    site.write("missing/a.txt", "a", kOld); // no such remote folder
    site.write("missing/a2.txt", "a2", kOld);
    site.write("locked/b.txt", "b", kOld); // no permission
    site.write("c.txt", "c", kOld);

    Rig rig;
    rig.login(server);
    rig.pass.FirstSearch = false;
    auto count = [](const std::vector<std::string>& lines, const std::string& start) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    };
    const TFileTime t0 = platform::FileTimeNow();
    rig.walk(site.path());
    std::sort(rig.pass.SendList.begin(), rig.pass.SendList.end(),
              [](const auto& x, const auto& y) { return x.HostFileName < y.HostFileName; });
    EXPECT_EQ(rig.upload(t0), 3u);
    EXPECT_EQ(readFile(server.path("www/c.txt")), "c");
    auto lines = rig.pane(1);
    EXPECT_EQ(count(lines, "Remote folder missing : /www/missing/ (550 "), 1)
        << testing::PrintToString(lines);
    EXPECT_EQ(count(lines, "The server refused a store (550 "), 1) << testing::PrintToString(lines);
    EXPECT_EQ(count(lines, nat("not sent, store refused : locked/b.txt")), 1);
    EXPECT_EQ(lines.back(), "Sent 1 of 4 files: 3 owed, remote folder missing, store refused; "
                            "next try in 10 s");
    EXPECT_EQ(server.count("<- STOR /www/missing/"), 1) << "the folder's other file is not tried";
    EXPECT_EQ(rig.pass.PendingFiles.size(), 3u);
    EXPECT_TRUE(rig.pass.RefusedFiles.empty());

    // Before the next try nothing is asked of the server, nothing is said;
    // a new file elsewhere goes all the same.
    site.write("d.txt", "d", kOld);
    rig.walk(site.path());
    EXPECT_EQ(rig.upload(t0 + 5 * kSecond), 3u);
    lines = rig.pane(1);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Sending 1 file");
    EXPECT_EQ(count({lines.back()}, "Sent 1 file; 3 more wait: remote folder missing, store "
                                    "refused; next try in "),
              1)
        << lines.back();
    EXPECT_EQ(server.count("<- STOR /www/missing/"), 1);
    EXPECT_EQ(server.count("<- STOR /www/locked/"), 1);
    rig.walk(site.path());
    const auto walkLines = rig.lines.size();
    const auto users = server.count("<- USER ");
    EXPECT_EQ(rig.upload(t0 + 6 * kSecond), 0u);
    EXPECT_EQ(rig.lines.size(), walkLines) << "held back: no connection, no line";
    EXPECT_TRUE(rig.pass.LastUploadWaited());
    EXPECT_EQ(server.count("<- USER "), users);

    // The next try meets the same causes: counted, and the delay doubles.
    rig.walk(site.path());
    rig.upload(t0 + 11 * kSecond);
    const std::string result = rig.pane(1).back();
    EXPECT_EQ(count({result}, "Sent none of 3 files: 3 owed, remote folder missing (2nd time "
                              "since "),
              1)
        << result;
    EXPECT_NE(result.find(", store refused (2nd time since "), std::string::npos) << result;
    EXPECT_NE(result.find("; next try in 20 s"), std::string::npos) << result;
    EXPECT_EQ(count(rig.pane(1), "Remote folder missing"), 0);
    EXPECT_EQ(server.count("<- STOR /www/missing/"), 2);

    // Mended on the server by hand: the next try sends them, and says so.
    std::filesystem::create_directories(server.path("www/missing"));
    std::filesystem::permissions(server.path("www/locked"), std::filesystem::perms::owner_all);
    auto walked = rig.walk(site.path());
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, (std::vector<std::string>{nat("pending : locked/b.txt"),
                                                nat("pending : missing/a.txt"),
                                                nat("pending : missing/a2.txt")}));
    EXPECT_EQ(rig.upload(t0 + 40 * kSecond), 1u)
        << "pyftpdlib's own permission table still refuses locked/";
    EXPECT_EQ(readFile(server.path("www/missing/a.txt")), "a");
    EXPECT_EQ(readFile(server.path("www/missing/a2.txt")), "a2");
    lines = rig.pane(1);
    EXPECT_EQ(count(lines, "Cleared: remote folder missing (2 times since "), 1)
        << testing::PrintToString(lines);
    EXPECT_EQ(count(lines, "Cleared: store refused"), 0);
}

TEST(PassUpload, createFoldersMakesEachMissingLevelOnceAndSends) {
    FtpServer server;
    std::filesystem::create_directories(server.path("www"));
    TempDir site;
    site.write("new/deep/a.txt", "a", kOld);
    site.write("new/deep/b.txt", "b", kOld);
    site.write("new/c.txt", "c", kOld);

    Rig rig;
    rig.login(server);
    rig.pass.FirstSearch = false;
    rig.pass.UploadOptions.CreateFolders = true;
    rig.walk(site.path());
    EXPECT_EQ(rig.upload(), 0u) << testing::PrintToString(rig.pane(2));
    EXPECT_EQ(readFile(server.path("www/new/deep/a.txt")), "a");
    EXPECT_EQ(readFile(server.path("www/new/deep/b.txt")), "b");
    EXPECT_EQ(readFile(server.path("www/new/c.txt")), "c");
    EXPECT_EQ(server.count("<- MKD /www/new/deep"), 1);
    EXPECT_EQ(server.count("<- MKD "), 2) << "/www/new and /www/new/deep, once each";
    EXPECT_TRUE(rig.pass.PendingFiles.empty());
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
    EXPECT_EQ(walked, (std::vector<std::string>{"pending : a.txt", nat("pending : sub/b.txt")}));
    const std::size_t before = rig.pane(1).size();
    rig.upload(t0 + 9 * kSecond);
    EXPECT_TRUE(rig.pass.LastUploadWaited());
    EXPECT_EQ(rig.pane(1).size(), before) << "the cause was said; the wait says nothing";
    EXPECT_TRUE(rig.pane(2).empty());
    EXPECT_EQ(server.count("<- USER "), 1);

    rig.walk(site.path());
    EXPECT_EQ(rig.upload(t0 + 11 * kSecond), 0u);
    EXPECT_EQ(rig.pane(1).back(), "Sent 2 files");
    // Said as it began, so said as it ends.
    const auto ended = rig.pane(1);
    EXPECT_EQ(ended[ended.size() - 2].rfind("Cleared: login refused (once since ", 0), 0u)
        << testing::PrintToString(ended);
    EXPECT_EQ(readFile(server.path("www/sub/b.txt")), "b");
    EXPECT_TRUE(rig.pass.PendingFiles.empty());
    EXPECT_TRUE(rig.walk(site.path()).empty());
}

// The repeats of a refused login count from the refusal, not from the
// moment the upload began: the server here takes a second and a half to say no.
TEST(PassUpload, theRepeatsOfARefusalCountFromTheRefusal) {
    TempDir site;
    const std::string file = site.write("a.txt", "a", kOld);
    ScriptedFtpPeer peer;
    const auto refuse = action([](auto& a) {
        a.reply = "530 Login incorrect.\r\n";
        a.delay = 1500ms;
    });
    peer.on("PASS", refuse);
    peer.on("PASS", refuse);
    Rig rig;
    rig.login(peer.hostPort(), "u", "p");
    const TFileTime t0 = platform::FileTimeNow();
    for (const TFileTime at : {t0, t0 + 20 * kSecond}) {
        rig.pass.SendList = {{file, "/a.txt"}};
        rig.upload(at);
    }
    const std::string result = rig.pane(1).back();
    EXPECT_NE(result.find("login refused (2nd time since "), std::string::npos) << result;
    EXPECT_EQ(result.find("since " + SyncEngine::TimeOfDay(t0) + ")"), std::string::npos)
        << result;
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
    bool failing = false; // the refusal was said: its repeats show no dialogue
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
            EXPECT_EQ(rig.pane(2).size(), s.reachable || failing ? 0u : 1u);
            failing = !s.reachable;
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
            EXPECT_EQ(rig.pane(1).back(), c.pending.size() == 1 ? "Sent 1 of 2 files: 1 owed"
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

// A file left owed by a failure at the wire level says its cause in pane 1
// (the server's words, or what became of the connection), not only the counts.
TEST(PassUpload, filesOwedByTheWire_eachSaysItsCauseInPaneOne) {
    struct Case {
        const char* what;
        ScriptedFtpPeer::Action action;
        const char* cause;
    };
    const Case cases[] = {
        {"a data connection refused at every try",
         action([](auto& a) { a.reply = "425 Can't open data connection.\r\n"; }),
         "425 Can't open data connection."},
        {"no 226, the connection closed", action([](auto& a) { a.closeAfterData = true; }),
         "Connection to 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir site;
        site.write("a.txt", "first file", kOld);
        site.write("b.txt", "second file", kOld);
        Rig rig;
        rig.pass.FirstSearch = false;
        ScriptedFtpPeer peer;
        peer.always("STOR", c.action);
        rig.login(peer.hostPort(), "u", "p");
        rig.walk(site.path(), "/");
        EXPECT_EQ(rig.upload(), 2u);
        const auto p1 = rig.pane(1);
        for (const char* name : {"a.txt", "b.txt"}) {
            const std::string start = std::string("owed : ") + name + " (";
            EXPECT_EQ(std::count_if(p1.begin(), p1.end(),
                                    [&](const std::string& l) { return l.starts_with(start); }),
                      1)
                << name << testing::PrintToString(p1);
        }
        EXPECT_NE(std::find_if(p1.begin(), p1.end(),
                               [&](const std::string& l) {
                                   return l.starts_with(std::string("owed : a.txt (") + c.cause);
                               }),
                  p1.end())
            << testing::PrintToString(p1);
    }
}

// A write the server refuses (a full disk, a quota) is a cause of the whole
// server: said once, the store that met it leaves no temporary file behind,
// no other file is tried, and the server sees one store per delay, whose
// dialogue is not shown again, until the cause is over.
TEST(PassUpload, aRefusedWriteIsOneCauseTriedOncePerDelayAndLeavesNothingBehind) {
    struct Case {
        const char* reply;
        const char* cause; // the start of its line
    };
    const Case cases[] = {
        {"451 Failure writing to local file.", "The server could not write the file (451 "},
        {"452 Insufficient storage space.", "The server has no space left (452 "},
        {"552 Disk quota exceeded.", "The server has no space left (552 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        TempDir site;
        for (const char* n : {"a.txt", "b.txt", "c.txt"})
            site.write(n, std::string("bytes of ") + n, kOld);
        Rig rig;
        rig.pass.FirstSearch = false;
        const TFileTime t0 = platform::FileTimeNow();
        auto causeLines = [&] {
            const auto p1 = rig.pane(1);
            return std::count_if(p1.begin(), p1.end(), [&](const std::string& l) {
                return l.rfind(c.cause, 0) == 0;
            });
        };
        {
            ScriptedFtpPeer peer;
            peer.always("STOR", action([&](auto& a) {
                            a.finalReply = std::string(c.reply) + "\r\n";
                        }));
            rig.login(peer.hostPort(), "u", "p");
            rig.walk(site.path(), "/");
            EXPECT_EQ(rig.upload(t0), 3u);
            EXPECT_EQ(causeLines(), 1) << testing::PrintToString(rig.pane(1));
            EXPECT_EQ(peer.count("STOR "), 1);
            EXPECT_TRUE(peer.files().empty()) << "the temporary file of ours is removed";
            const auto p2 = rig.pane(2);
            EXPECT_EQ(std::count(p2.begin(), p2.end(), c.reply), 1);

            rig.walk(site.path(), "/");
            const auto walked = rig.lines.size();
            rig.upload(t0 + 5 * kSecond);
            EXPECT_EQ(rig.lines.size(), walked) << "before the next try: nothing said or sent";
            EXPECT_EQ(peer.connections(), 1);

            rig.walk(site.path(), "/");
            rig.upload(t0 + 11 * kSecond);
            EXPECT_EQ(peer.count("STOR "), 2);
            EXPECT_EQ(causeLines(), 0);
            EXPECT_TRUE(rig.pane(2).empty()) << "the dialogue of a repeat is not shown again: "
                                             << testing::PrintToString(rig.pane(2));
            EXPECT_NE(rig.pane(1).back().find("(2nd time since "), std::string::npos)
                << rig.pane(1).back();
            EXPECT_EQ(rig.pass.PendingFiles.size(), 3u);
        }
        // Room again: the next try sends them all, and the cause is over.
        FtpServer server;
        rig.login(server);
        rig.walk(site.path(), "/");
        EXPECT_EQ(rig.upload(t0 + 40 * kSecond), 0u);
        EXPECT_EQ(rig.pane(1).back(), "Sent 3 files");
        const auto p1 = rig.pane(1);
        EXPECT_EQ(std::count_if(p1.begin(), p1.end(),
                                [](const std::string& l) { return l.rfind("Cleared: ", 0) == 0; }),
                  1)
            << testing::PrintToString(p1);
        EXPECT_EQ(readFile(server.path("c.txt")), "bytes of c.txt");
    }
}

// Over several connections a full disk stops them all: each tries at most
// the store it had taken, and every file stays owed.
TEST(PassUpload, aFullDiskStopsEveryConnection) {
    TempDir site;
    for (int i = 0; i < 8; ++i)
        site.write("f" + std::to_string(i) + ".txt", "bytes", kOld);
    Rig rig;
    rig.pass.FirstSearch = false;
    ScriptedFtpPeer peer;
    peer.always("STOR",
                action([](auto& a) { a.reply = "452 Insufficient storage space.\r\n"; }));
    rig.walk(site.path(), "/");
    ftp::TFtpClient second;
    for (ftp::TFtpClient* c : {&rig.client, &second}) {
        c->HostName = peer.hostPort();
        c->UserName = "u";
        c->PassWord = "p";
        c->Timeout = 5;
    }
    const auto errors = rig.pass.Upload(
        std::vector<ftp::TFtpClient*>{&rig.client, &second},
        [&](const std::string& t, int p) { rig.lines.push_back({p, t}); }, platform::FileTimeNow());
    EXPECT_EQ(errors, 8u);
    EXPECT_LE(peer.count("STOR "), 2);
    EXPECT_EQ(rig.pass.PendingFiles.size(), 8u);
    const auto p1 = rig.pane(1);
    EXPECT_EQ(std::count_if(p1.begin(), p1.end(),
                            [](const std::string& l) {
                                return l.rfind("The server has no space", 0) == 0;
                            }),
              1)
        << testing::PrintToString(p1);
}

// A store broken off at every try (426: pyftpdlib's word for a full disk)
// is a cause of the whole server: said once, no other file tried, and what
// arrived kept under our temporary name for the next try to resume from.
TEST(PassUpload, aStoreBrokenOffAtEveryTryIsACauseAndKeepsWhatArrived) {
    TempDir site;
    site.write("a.txt", "first file", kOld);
    site.write("b.txt", "second file", kOld);
    Rig rig;
    rig.pass.FirstSearch = false;
    ScriptedFtpPeer peer;
    peer.always("STOR", action([](auto& a) { a.dropAfter = 3; }));
    rig.login(peer.hostPort(), "u", "p");
    rig.walk(site.path(), "/");
    std::sort(rig.pass.SendList.begin(), rig.pass.SendList.end(),
              [](const auto& x, const auto& y) { return x.HostFileName < y.HostFileName; });
    EXPECT_EQ(rig.upload(), 2u);
    const auto p1 = rig.pane(1);
    EXPECT_NE(std::find_if(p1.begin(), p1.end(),
                           [](const std::string& l) {
                               return l.rfind("The server broke off every try to store a file (426 ",
                                              0) == 0;
                           }),
              p1.end())
        << testing::PrintToString(p1);
    EXPECT_EQ(peer.count("STOR "), kStoreTries) << "the second file is not tried";
    EXPECT_EQ(peer.files().count("/.a.txt.wendlemoor-part"), 1u);
    EXPECT_EQ(rig.pass.PendingFiles.size(), 2u);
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
        EXPECT_EQ(peer.count("STOR /.a.txt.wendlemoor-part"), std::min(c.failures + 1, 3));
        EXPECT_EQ(peer.count("STOR /.b.txt.wendlemoor-part"), 1);
        // Each try reads the file from its first byte.
        EXPECT_EQ(peer.files().count("/a.txt") ? peer.files().at("/a.txt") : "<absent>",
                  c.sent ? "first file" : "<absent>");
        EXPECT_EQ(peer.files().at("/b.txt"), "second file");
        EXPECT_EQ(rig.pass.PendingFiles.size(), c.sent ? 0u : 1u);
        EXPECT_TRUE(rig.pass.RefusedFiles.empty());
    }
}

// A file's size check goes out with the next file's store and its rename
// with the one after; what becomes of them is that file's outcome alone, and
// a rename whose answer never came leaves the file owed with the old one
// (here none) in place.
TEST(PassUpload, aRenameThatGoesWithTheNextStoreDecidesItsOwnFile) {
    struct Case {
        const char* what;
        ScriptedFtpPeer::Action rnto;
        std::vector<std::string> onServer; // final names after the pass
        std::size_t errors;
        const char* pane1; // the line that says what became of a.txt, or ""
    };
    const Case cases[] = {
        {"refused", action([](auto& a) { a.reply = "553 Rename not allowed.\r\n"; }),
         {"/b.txt", "/c.txt"}, 1u,
         "not sent, rename refused : a.txt"},
        {"connection closed", action([](auto& a) { a.close = true; }), {}, 3u, ""},
    };
    // The site's files over the peer in name order: the errors.
    auto upload = [](ScriptedFtpPeer& peer, const TempDir& site, Rig& rig) {
        rig.pass.FirstSearch = false;
        rig.login(peer.hostPort(), "u", "p");
        rig.walk(site.path(), "/");
        std::sort(rig.pass.SendList.begin(), rig.pass.SendList.end(),
                  [](const auto& x, const auto& y) { return x.HostFileName < y.HostFileName; });
        return rig.upload();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir site;
        for (const char* n : {"a.txt", "b.txt", "c.txt"})
            site.write(n, std::string("bytes of ") + n, kOld);
        ScriptedFtpPeer peer;
        peer.on("RNTO", c.rnto);
        Rig rig;
        EXPECT_EQ(upload(peer, site, rig), c.errors);
        std::vector<std::string> finals;
        for (const auto& [name, bytes] : peer.files())
            if (name.find("wendlemoor-part") == std::string::npos) {
                finals.push_back(name);
                EXPECT_EQ(bytes, "bytes of " + name.substr(1));
            }
        EXPECT_EQ(finals, c.onServer);
        if (c.errors == 1) {
            EXPECT_EQ(peer.files().count("/.a.txt.wendlemoor-part"), 0u)
                << "a refused rename leaves no file of ours on the site";
        }
        EXPECT_EQ(rig.pass.PendingFiles.size(), c.errors);
        EXPECT_TRUE(rig.pass.RefusedFiles.empty());
        if (*c.pane1) {
            const auto p1 = rig.pane(1);
            EXPECT_NE(std::find(p1.begin(), p1.end(), c.pane1), p1.end())
                << testing::PrintToString(p1);
        }
    }
    // Each size check with the next store, each rename with the store after
    // it; what is left goes on its own at the end.
    ScriptedFtpPeer peer;
    TempDir site;
    for (const char* n : {"a.txt", "b.txt"})
        site.write(n, "x", kOld);
    Rig rig;
    EXPECT_EQ(upload(peer, site, rig), 0u);
    std::vector<std::string> seen;
    for (const auto& line : peer.commands())
        if (line.rfind("STOR", 0) == 0 || line.rfind("RN", 0) == 0 || line.rfind("SIZE", 0) == 0)
            seen.push_back(line);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "STOR /.a.txt.wendlemoor-part", "SIZE /.a.txt.wendlemoor-part",
                        "STOR /.b.txt.wendlemoor-part", "RNFR /.a.txt.wendlemoor-part",
                        "RNTO /a.txt", "SIZE /.b.txt.wendlemoor-part",
                        "RNFR /.b.txt.wendlemoor-part", "RNTO /b.txt"}));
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
        // The cut store is said where it failed; every file is named owed.
        EXPECT_EQ(rig.pane(2).size(), 1u);
        const auto p1 = rig.pane(1);
        for (const char* n : {"a.txt", "b.txt", "c.txt"})
            EXPECT_EQ(std::count(p1.begin(), p1.end(), std::string("owed : ") + n + " (Aborted)"), 1)
                << testing::PrintToString(p1);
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

// What is sent is what the search accepted: a file or a folder swapped for a
// link that leads outside after the search sends nothing from outside;
// links that stay inside are read as before.
TEST(PassUpload, linkSwappedInAfterTheSearchLeadsNowhereOutside) {
    FtpServer server;
    for (const char* f : {"www/sub", "www/inner", "www/real"})
        std::filesystem::create_directories(server.path(f));
    TempDir site, outside;
    outside.write("secret.txt", "outside secret");
    outside.write("sub/b.txt", "outside b");
    site.write("a.txt", "inside a", kOld);
    site.write("sub/b.txt", "inside b", kOld);
    site.write("real/c.txt", "inside c", kOld);
    std::optional<testsupport::TestLink> swapped[2]; // removed before the folders
    const testsupport::TestLink inner("real", site / "inner");
    const testsupport::TestLink abs(site / "real/c.txt", site / "abs.txt");

    Rig rig;
    rig.login(server);
    rig.pass.FirstSearch = false;
    rig.walk(site.path());
    ASSERT_EQ(rig.pass.SendList.size(), 5u);
    // Swapped between the search and the upload.
    std::filesystem::remove(testsupport::fsPath(site / "a.txt"));
    swapped[0].emplace(outside / "secret.txt", site / "a.txt");
    std::filesystem::rename(testsupport::fsPath(site / "sub"),
                            testsupport::fsPath(site / "sub.real"));
    swapped[1].emplace(outside / "sub", site / "sub");
    rig.upload();
    EXPECT_FALSE(std::filesystem::exists(server.path("www/a.txt")));
    EXPECT_FALSE(std::filesystem::exists(server.path("www/sub/b.txt")));
    EXPECT_EQ(readFile(server.path("www/inner/c.txt")), "inside c") << "a link inside is read";
    EXPECT_EQ(readFile(server.path("www/abs.txt")), "inside c");
    for (const auto& f : std::filesystem::recursive_directory_iterator(server.path("www"))) {
        if (f.is_regular_file()) {
            EXPECT_EQ(readFile(f.path().string()).find("outside"), std::string::npos) << f.path();
        }
    }
    const auto p1 = rig.pane(1);
    EXPECT_NE(std::find(p1.begin(), p1.end(),
                        "link leads outside the local folder, not sent : " + nat("sub/b.txt")),
              p1.end());
}

// A failure to open that may pass (here: no descriptor left) keeps the file
// owed; the next pass sends it.
TEST(PassUpload, aTemporaryFailureToOpenTheLocalFileStaysOwed) {
    FtpServer server;
    std::filesystem::create_directories(server.path("www"));
    TempDir site;
    site.write("a.txt", "a", kOld);
    Rig rig;
    rig.login(server);
    rig.pass.FirstSearch = false;
    rig.walk(site.path());
#ifdef _WIN32
    // Windows' own temporary failure: another program holds the file without sharing.
    HANDLE held = INVALID_HANDLE_VALUE;
    rig.pass.OnStore = [&](std::size_t, const SyncPass::TSendEntry* e) {
        if (e)
            held = ::CreateFileW(testsupport::fsPath(e->LocalFileName).c_str(), GENERIC_READ, 0,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
        else if (held != INVALID_HANDLE_VALUE)
            ::CloseHandle(held);
    };
    const char* const cause = "busy";
#else
    std::optional<testsupport::NoFreeDescriptor> exhausted;
    rig.pass.OnStore = [&](std::size_t, const SyncPass::TSendEntry* e) {
        if (e)
            exhausted.emplace();
        else
            exhausted.reset();
    };
    const char* const cause = "Too many open files";
#endif
    EXPECT_EQ(rig.upload(), 1u);
    rig.pass.OnStore = nullptr;
    EXPECT_TRUE(rig.pass.RefusedFiles.empty());
    EXPECT_EQ(rig.pass.PendingFiles.size(), 1u);
    EXPECT_NE(rig.pane(2).back().find(cause), std::string::npos) << rig.pane(2).back();
    EXPECT_EQ(rig.walk(site.path()), std::vector<std::string>{"pending : a.txt"});
    EXPECT_EQ(rig.upload(), 0u);
    EXPECT_EQ(readFile(server.path("www/a.txt")), "a");
}

// A data connection refused for its certificate leaves the server's reply
// to that store unread: the next file must not take it for its own.
TEST(PassUpload, aRefusedDataConnectionMarksNoOtherFileRefused) {
    testsupport::TlsFiles tls;
    FtpServer::Options o;
    o.tls = "explicit";
    o.tlsCert = tls.cert("selfsigned");
    o.tlsKey = tls.key("selfsigned");
    o.dataTlsCert = tls.cert("good");
    o.dataTlsKey = tls.key("good");
    FtpServer server(o);
    std::filesystem::create_directories(server.path("www"));
    TempDir site;
    site.write("a.txt", "a", kOld);
    site.write("b.txt", "b", kOld);
    Rig rig;
    rig.login("ftpes://" + server.hostPort(), server.user(), server.password());
    rig.client.TrustedCertificate = tls.fingerprint("selfsigned"); // the control one only
    rig.client.OnDisplay = [&](ftp::TFtpClient*, const std::string& l) {
        rig.lines.push_back({3, l});
    };
    rig.pass.FirstSearch = false;
    rig.walk(site.path());
    EXPECT_EQ(rig.upload(), 2u) << testing::PrintToString(rig.pane(2));
    EXPECT_TRUE(rig.pass.RefusedFiles.empty()) << testing::PrintToString(rig.pane(2));
    EXPECT_EQ(rig.pass.PendingFiles.size(), 2u);
    for (const auto& l : rig.pane(1))
        EXPECT_NE(l.rfind("refused", 0), 0u) << l << testing::PrintToString(rig.pane(3));
    EXPECT_FALSE(std::filesystem::exists(server.path("www/a.txt")));
}

// A store cut part-way leaves the old file under its name; the next pass
// puts the new one in place whole.
TEST(PassUpload, aCutStoreLeavesTheOldFileUnderItsName) {
    ScriptedFtpPeer peer;
    TempDir site;
    site.write("a.txt", "old whole file", kOld);
    Rig rig;
    rig.client.Timeout = 2;
    // Broken off at every try is a cause: tried again at once here.
    rig.pass.RetryDelayMin = std::chrono::milliseconds(0);
    rig.pass.FirstSearch = false;
    rig.login(peer.hostPort(), "u", "p");
    rig.walk(site.path(), "/");
    EXPECT_EQ(rig.upload(), 0u);
    ASSERT_EQ(peer.files().at("/a.txt"), "old whole file");

    site.write("a.txt", std::string(300'000, 'n'));
    // Cut at every try of the pass (a cut data connection is tried again at once).
    for (int i = 0; i < kStoreTries; ++i)
        peer.on("STOR", action([](auto& a) { a.dropAfter = 100'000; }));
    rig.pass.UploadOptions.Quiet = std::chrono::milliseconds(0);
    rig.walk(site.path(), "/");
    EXPECT_EQ(rig.upload(), 1u);
    EXPECT_EQ(peer.files().at("/a.txt"), "old whole file");
    rig.walk(site.path(), "/");
    EXPECT_EQ(rig.upload(), 0u);
    EXPECT_EQ(peer.files().at("/a.txt"), std::string(300'000, 'n'));
    EXPECT_EQ(peer.files().count("/.a.txt.wendlemoor-part"), 0u);
}

// A file written while it is sent is not put in place: the old file stays,
// the copy of ours goes, and the file is owed until a read finds it still.
TEST(PassUpload, aFileThatChangesWhileItIsSentIsNotRenamedIntoPlace) {
    FtpServer server;
    std::filesystem::create_directories(server.path("www"));
    std::ofstream(server.path("www/log.txt")) << "old";
    TempDir site;
    const std::string path = site.write("log.txt", std::string(4 << 20, 'x'), kOld);
    Rig rig;
    rig.login(server);
    rig.pass.FirstSearch = false;
    rig.pass.UploadOptions.Quiet = std::chrono::milliseconds(50);
    bool appended = false;
    rig.client.OnProgress = [&](std::int64_t, std::int64_t) {
        if (!appended) {
            appended = true;
            std::ofstream(path, std::ios::app) << "more";
        }
    };
    rig.walk(site.path());
    EXPECT_EQ(rig.upload(), 1u);
    EXPECT_EQ(readFile(server.path("www/log.txt")), "old");
    EXPECT_FALSE(std::filesystem::exists(server.path("www/.log.txt.wendlemoor-part")));
    const auto p1 = rig.pane(1);
    EXPECT_NE(std::find(p1.begin(), p1.end(),
                        "changed while it was sent, sent again once it is quiet : log.txt"),
              p1.end());
    rig.client.OnProgress = nullptr;
    rig.walk(site.path());
    EXPECT_EQ(rig.upload(), 0u);
    EXPECT_EQ(readFile(server.path("www/log.txt")), readFile(path));
}

// The local folder is reached once for an upload: one moved away and put
// back anew meanwhile is not read from. A name that another file takes
// while its file is sent is not put in place: the next pass sends the new one.
TEST(PassUpload, theUploadReadsTheFolderItBeganWithAndNoNameTakenWhileSent) {
    FtpServer server;
    std::filesystem::create_directories(server.path("www"));
    TempDir parent;
    const std::string site = parent.mkdir("site");
    const std::vector<std::string> names{"a.bin", "b.bin", "c.bin"};
    for (const auto& n : names)
        parent.write("site/" + n, "first " + n + std::string(1 << 20, 'x'), kOld);
    Rig rig;
    rig.login(server);
    rig.pass.FirstSearch = false;
    rig.walk(site);
    ASSERT_EQ(rig.pass.SendList.size(), 3u);
    const std::string last = rig.pass.SendList.back().LocalFileName;
    std::string taken; // the file whose name another took while it was sent
    rig.client.OnProgress = [&](std::int64_t, std::int64_t) {
        if (!taken.empty())
            return;
        taken = rig.client.LocalFileName;
        // Moved away (Windows replaces no open file), another put in its place.
        std::filesystem::rename(testsupport::fsPath(taken), testsupport::fsPath(parent / "away"));
        parent.write("site/" + taken.substr(taken.find_last_of("/\\") + 1), "taken", kOld);
    };
    bool moved = false;
    rig.pass.OnStore = [&](std::size_t, const SyncPass::TSendEntry* e) {
        if (!e || e->LocalFileName != last || moved)
            return;
        moved = true;
        std::filesystem::rename(testsupport::fsPath(site), testsupport::fsPath(parent / "moved"));
        for (const auto& n : names)
            parent.write("site/" + n, "second " + n, kOld);
    };
    EXPECT_EQ(rig.upload(), 1u);
    ASSERT_TRUE(moved);
    const std::string takenName = taken.substr(taken.find_last_of("/\\") + 1);
    ASSERT_NE(std::find(names.begin(), names.end(), takenName), names.end()) << taken;
    for (const auto& n : names) {
        if (n == takenName)
            EXPECT_FALSE(std::filesystem::exists(server.path("www/" + n)));
        else
            EXPECT_EQ(readFile(server.path("www/" + n)).rfind("first " + n, 0), 0u) << n;
    }
    const auto p1 = rig.pane(1);
    EXPECT_NE(std::find(p1.begin(), p1.end(),
                        "changed while it was sent, sent again once it is quiet : " + takenName),
              p1.end())
        << testing::PrintToString(p1);
}

// A cut store of a large file continues from what the server holds of its
// temporary file while the local file is unchanged; a changed file starts
// again from its first byte.
TEST(PassUpload, aCutLargeStoreResumesFromWhatTheServerHolds) {
    ScriptedFtpPeer peer;
    TempDir site;
    const std::string big = ftpBytes(3 << 20);
    site.write("big.bin", big, kOld);
    Rig rig;
    rig.client.Timeout = 2;
    // Broken off at every try is a cause: tried again at once here.
    rig.pass.RetryDelayMin = std::chrono::milliseconds(0);
    rig.pass.FirstSearch = false;
    rig.login(peer.hostPort(), "u", "p");
    for (int i = 0; i < kStoreTries; ++i) // every try of the pass
        peer.on("STOR", action([](auto& a) { a.dropAfter = 2 << 20; }));
    rig.walk(site.path(), "/");
    EXPECT_EQ(rig.upload(), 1u);
    EXPECT_EQ(peer.files().count("/big.bin"), 0u);
    ASSERT_EQ(rig.pass.Resumable.size(), 1u);

    // The resume breaks off at once, at every try: no byte was added, and
    // no resume is said.
    for (int i = 0; i < kStoreTries; ++i)
        peer.on("APPE", action([](auto& a) { a.dropAfter = 0; }));
    rig.walk(site.path(), "/");
    EXPECT_EQ(rig.upload(), 1u);
    for (const auto& l : rig.pane(1))
        EXPECT_EQ(l.find("resumed at byte"), std::string::npos) << l;
    EXPECT_EQ(peer.files().at("/.big.bin.wendlemoor-part").size(), std::size_t(2 << 20));

    rig.walk(site.path(), "/");
    EXPECT_EQ(rig.upload(), 0u) << testing::PrintToString(rig.pane(2));
    EXPECT_EQ(peer.files().at("/big.bin"), big);
    EXPECT_EQ(peer.count("APPE /.big.bin.wendlemoor-part"), kStoreTries + 1);
    EXPECT_EQ(peer.stored().back().bytes.size(), std::size_t(1 << 20)) << "only the rest was sent";
    const auto p1 = rig.pane(1);
    EXPECT_NE(std::find(p1.begin(), p1.end(), "resumed at byte 2097152 of 3145728 : big.bin"),
              p1.end());
    EXPECT_TRUE(rig.pass.Resumable.empty());

    // Cut again, then written: the first byte again.
    site.write("big.bin", big, kOld - std::chrono::hours(1));
    for (int i = 0; i < kStoreTries; ++i)
        peer.on("STOR", action([](auto& a) { a.dropAfter = 1 << 20; }));
    rig.walk(site.path(), "/");
    EXPECT_EQ(rig.upload(), 1u);
    site.write("big.bin", big.substr(0, 3 << 19) + big.substr(0, 3 << 19), kOld);
    rig.walk(site.path(), "/");
    EXPECT_EQ(rig.upload(), 0u);
    EXPECT_EQ(peer.count("APPE "), kStoreTries + 1) << "no more than before";
    EXPECT_EQ(peer.files().at("/big.bin"), readFile(site / "big.bin"));
}

// The same rules on each kind of server the program meets: the old file
// stays whole under its name until the new one replaces it, a missing
// folder is made with CreateFolders=1 (and said without), a cut large
// store resumes. The scripted peer stands in for the cut.
TEST(PassUpload, onEveryServerReplaceIsWholeFoldersAreMadeAndResumeWorks) {
    struct Server {
        std::string name;
        std::shared_ptr<void> keep;
        std::function<void(ftp::TFtpClient&)> setUp;
        std::function<std::string(const std::string&)> path;
    };
    static testsupport::TlsFiles tls;
    std::vector<Server> servers;
    {
        auto s = std::make_shared<FtpServer>();
        servers.push_back({"pyftpdlib", s,
                           [s](ftp::TFtpClient& c) {
                               c.HostName = s->hostPort();
                               c.UserName = s->user();
                               c.PassWord = s->password();
                           },
                           [s](const std::string& r) { return s->path(r); }});
    }
    {
        auto s = std::make_shared<testsupport::SftpServer>();
        servers.push_back({"sftp", s,
                           [s](ftp::TFtpClient& c) {
                               c.HostName = "sftp://" + s->hostPort();
                               c.UserName = s->user();
                               c.PassWord = s->password();
                               c.KnownHostsFile = s->knownHostsFile();
                           },
                           [s](const std::string& r) { return s->path(r); }});
    }
    if (testsupport::VsftpdServer::Unavailable().empty()) {
        auto s = std::make_shared<testsupport::VsftpdServer>(tls.cert("good"), tls.key("good"));
        servers.push_back({"vsftpd", s,
                           [s](ftp::TFtpClient& c) {
                               c.HostName = "ftpes://" + s->hostPort();
                               c.CaFile = tls.caFile();
                           },
                           [s](const std::string& r) { return s->path(r); }});
    }
    for (const Server& s : servers) {
        SCOPED_TRACE(s.name);
        std::filesystem::create_directories(s.path("www"));
        std::ofstream(s.path("www/index.html")) << "old page";
        TempDir site;
        site.write("index.html", "new page", kOld);
        site.write("new/deep/a.txt", "a", kOld);
        Rig rig;
        s.setUp(rig.client);
        rig.pass.FirstSearch = false;
        rig.walk(site.path());
        EXPECT_EQ(rig.upload(), 1u) << testing::PrintToString(rig.pane(2));
        EXPECT_EQ(readFile(s.path("www/index.html")), "new page");
        EXPECT_FALSE(std::filesystem::exists(s.path("www/.index.html.wendlemoor-part")));
        const auto p1 = rig.pane(1);
        EXPECT_NE(std::find_if(p1.begin(), p1.end(),
                               [](const std::string& l) {
                                   return l.rfind("Remote folder missing : /www/new/deep/ (",
                                                  0) == 0;
                               }),
                  p1.end())
            << testing::PrintToString(p1);

        rig.pass.UploadOptions.CreateFolders = true;
        rig.walk(site.path());
        EXPECT_EQ(rig.upload(), 0u) << testing::PrintToString(rig.pane(2));
        EXPECT_EQ(readFile(s.path("www/new/deep/a.txt")), "a");

        // What a cut left: the first part under the temporary name, and the record.
        const std::string big = ftpBytes(3 << 20);
        site.write("big.bin", big, kOld);
        std::ofstream(s.path("www/.big.bin.wendlemoor-part"), std::ios::binary)
            << big.substr(0, 2 << 20);
        // As the server's own user made it (vsftpd writes as another user).
        testsupport::LinuxHandToFolderOwner(
            testsupport::LinuxPath(s.path("www/.big.bin.wendlemoor-part")));
        rig.walk(site.path());
        const auto& entry = rig.pass.SendList.front();
        const platform::TOpenedFile opened = platform::OpenBelow(site.path(), "big.bin", false);
        ASSERT_GE(opened.Fd, 0);
        platform::TFileLook look;
        EXPECT_TRUE(platform::LookAtDescriptor(opened.Fd, look));
        ::close(opened.Fd);
        rig.pass.Resumable[entry.LocalFileName] = {"/www/.big.bin.wendlemoor-part", look.Id.Device,
                                                   look.Id.Index, look.Size, look.LastWrite};
        EXPECT_EQ(rig.upload(), 0u) << testing::PrintToString(rig.pane(2));
        EXPECT_EQ(readFile(s.path("www/big.bin")), big);
        const auto p = rig.pane(1);
        EXPECT_NE(std::find(p.begin(), p.end(), "resumed at byte 2097152 of 3145728 : big.bin"),
                  p.end())
            << testing::PrintToString(p);
    }
}

// Verify=hash: a server that offers a hash command has what arrived
// compared with the file; a copy that differs is not put in place. One
// that offers none is said once and checked by size.
TEST(PassUpload, verifyHashComparesWhereTheServerOffersAHash) {
    {
        FtpServer server; // offers HASH, XSHA256, XSHA1, XMD5
        std::filesystem::create_directories(server.path("www"));
        TempDir site;
        site.write("a.bin", ftpBytes(100'000), kOld);
        Rig rig;
        rig.login(server);
        rig.pass.FirstSearch = false;
        rig.pass.UploadOptions.VerifyHash = true;
        rig.walk(site.path());
        EXPECT_EQ(rig.upload(), 0u) << testing::PrintToString(rig.pane(2));
        EXPECT_EQ(server.count("<- HASH /www/.a.bin.wendlemoor-part"), 1) << server.log();
        EXPECT_EQ(readFile(server.path("www/a.bin")), ftpBytes(100'000));
    }
    {
        ScriptedFtpPeer peer; // claims an XSHA1 that does not match
        peer.on("FEAT",
                action([](auto& a) { a.reply = "211-Features:\r\n XSHA1\r\n211 End\r\n"; }));
        peer.on("XSHA1", action([](auto& a) {
                    a.reply = "250 0000000000000000000000000000000000000000\r\n";
                }));
        TempDir site;
        site.write("a.txt", "the file", kOld);
        Rig rig;
        rig.login(peer.hostPort(), "u", "p");
        rig.pass.FirstSearch = false;
        rig.pass.UploadOptions.VerifyHash = true;
        rig.walk(site.path(), "/");
        EXPECT_EQ(rig.upload(), 1u);
        EXPECT_EQ(peer.files().count("/a.txt"), 0u);
        EXPECT_EQ(peer.files().count("/.a.txt.wendlemoor-part"), 0u);
        const auto p1 = rig.pane(1);
        EXPECT_NE(std::find(p1.begin(), p1.end(),
                            "the server's copy differs from the file (SHA-1), the old file is kept "
                            "and the file sent again : a.txt"),
                  p1.end());
        // The next offers none: said once, sent by size.
        rig.walk(site.path(), "/");
        EXPECT_EQ(rig.upload(), 0u);
        EXPECT_EQ(peer.files().at("/a.txt"), "the file");
        const auto p2 = rig.pane(2);
        EXPECT_EQ(std::count_if(p2.begin(), p2.end(),
                                [](const std::string& l) {
                                    return l.find("offers no hash command") != std::string::npos;
                                }),
                  1);
    }
}

// A server that holds fewer bytes than were sent: the old file keeps its
// name, our copy goes, and the file stays owed.
TEST(PassUpload, aShortArrivalIsNotRenamedIntoPlace) {
    ScriptedFtpPeer peer;
    peer.on("SIZE", action([](auto& a) { a.reply = "213 3\r\n"; }));
    TempDir site;
    site.write("a.txt", "the whole file", kOld);
    Rig rig;
    rig.login(peer.hostPort(), "u", "p");
    rig.pass.FirstSearch = false;
    rig.walk(site.path(), "/");
    EXPECT_EQ(rig.upload(), 1u);
    EXPECT_EQ(peer.files().count("/a.txt"), 0u);
    EXPECT_EQ(peer.files().count("/.a.txt.wendlemoor-part"), 0u);
    EXPECT_EQ(peer.count("RNFR"), 0);
    const auto p1 = rig.pane(1);
    EXPECT_NE(std::find(p1.begin(), p1.end(),
                        "the server holds 3 of 14 bytes sent, the old file is kept and the file "
                        "sent again : a.txt"),
              p1.end())
        << testing::PrintToString(p1);
    EXPECT_EQ(rig.pass.PendingFiles.size(), 1u);
    rig.walk(site.path(), "/");
    EXPECT_EQ(rig.upload(), 0u);
    EXPECT_EQ(peer.files().at("/a.txt"), "the whole file");
}

// The server's copies of what the program sent, on each kind of server the
// suite runs: DeleteRemote deletes what was sent from here and is gone here,
// and nothing else; KeepRemoteChanges leaves a copy changed on the server in
// place, says so once, and replaces it once the key is off.

#include "engine/SyncEngine.h"
#include "engine_fixture.h"

#include "tests/support/FtpServer.h"
#include "tests/support/SftpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/VsftpdServer.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using enginetest::Recorder;
using enginetest::WaitUntil;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

const auto kOld = std::chrono::system_clock::now() - std::chrono::hours(72);

// One server of the suite: how a pass reaches it, where its files lie, and
// whether it tells a file's time (SFTP listings give sizes only).
struct Server {
    std::string name;
    std::shared_ptr<void> keep;
    std::function<void(SyncEngine::TPassSettings&)> setUp;
    std::function<std::string(const std::string&)> path;
    bool tellsTimes = true;
    std::function<int(const std::string&)> count; // log lines holding a text
};

std::vector<Server> Servers() {
    std::vector<Server> out;
    {
        auto s = std::make_shared<testsupport::FtpServer>();
        out.push_back({"pyftpdlib", s,
                       [s](SyncEngine::TPassSettings& p) {
                           p.Host = s->hostPort();
                           p.User = s->user();
                           p.Password = s->password();
                       },
                       [s](const std::string& r) { return s->path(r); }, true,
                       [s](const std::string& t) { return s->count(t); }});
        fs::create_directories(s->path("www"));
    }
    if (testsupport::VsftpdServer::Unavailable().empty()) {
        auto s = std::make_shared<testsupport::VsftpdServer>("", "");
        out.push_back({"vsftpd", s,
                       [s](SyncEngine::TPassSettings& p) {
                           p.Host = s->hostPort();
                           p.User = "";
                           p.Password = "";
                       },
                       [s](const std::string& r) { return s->path(r); }, true,
                       [s](const std::string& t) { return s->count(t); }});
    }
    {
        auto s = std::make_shared<testsupport::SftpServer>();
        out.push_back({"sftp", s,
                       [s](SyncEngine::TPassSettings& p) {
                           p.Host = "sftp://" + s->hostPort();
                           p.User = s->user();
                           p.Password = s->password();
                           p.TrustedHostKey = s->hostKeyFingerprint();
                       },
                       [s](const std::string& r) { return s->path(r); }, false,
                       [s](const std::string& t) { return s->count(t); }});
        fs::create_directories(s->path("www"));
    }
    return out;
}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Rig {
    Recorder fe;
    TempDir site{"wendlemoor-site"};
    TempDir stateDir{"wendlemoor-state"};
    std::unique_ptr<SyncEngine::TSyncEngine> engine;

    explicit Rig(const Server& server) {
        SyncEngine::TEngineOptions o;
        o.UploadQuiet = 0ms;
        o.FtpTimeout = 5;
        o.StateFolder = stateDir.path();
        engine = std::make_unique<SyncEngine::TSyncEngine>(fe, o);
        fe.settings.LocalFolder = site.path();
        fe.settings.RemoteFolder = "/www/";
        fe.settings.Mask = "*.*";
        fe.settings.Watch = false;
        fe.settings.FirstPass = SyncEngine::TFirstPass::fpAll;
        fe.settings.CreateFolders = true;
        server.setUp(fe.settings);
    }
    bool idle() {
        return WaitUntil([this] { return !engine->PassActive(); });
    }
    void switchOn() {
        engine->StopAfterPass = false;
        engine->ToggleRun();
        ASSERT_TRUE(idle());
    }
    void nextPass() {
        fe.clear();
        engine->TimerFired();
        ASSERT_TRUE(idle());
    }
    int said(const std::string& line) const {
        const auto p1 = fe.pane(1);
        return int(std::count(p1.begin(), p1.end(), line));
    }
};

} // namespace

// Sent and then deleted here: deleted on the server, each said once. What
// the program did not send, what is still here, and what the mask now
// leaves out stay; a tree that suddenly holds nothing deletes nothing.
TEST(RemoteDelete, deletesOnlyWhatItSentAndIsGoneHere_onEveryServer) {
    for (const Server& server : Servers()) {
        SCOPED_TRACE(server.name);
        Write(server.path("www/foreign.txt"), "not ours");
        Rig rig(server);
        rig.fe.settings.DeleteRemote = true;
        for (const char* f : {"a.txt", "sub/b.txt", "keep.txt", "notes.md"})
            rig.site.write(f, std::string("content of ") + f, kOld);
        rig.switchOn();
        ASSERT_EQ(Read(server.path("www/sub/b.txt")), "content of sub/b.txt")
            << testing::PrintToString(rig.fe.pane(2));

        fs::remove(rig.site / "a.txt");
        fs::remove_all(rig.site / "sub");
        fs::remove(rig.site / "notes.md");
        rig.fe.settings.Mask = "*.txt"; // notes.md is no longer ours to mirror
        rig.nextPass();
        EXPECT_EQ(rig.said("deleted on the server : a.txt"), 1)
            << testing::PrintToString(rig.fe.pane(1)) << testing::PrintToString(rig.fe.pane(2));
        // The pane names local files with the platform's separator.
#ifdef _WIN32
        EXPECT_EQ(rig.said("deleted on the server : sub\\b.txt"), 1);
#else
        EXPECT_EQ(rig.said("deleted on the server : sub/b.txt"), 1);
#endif
        EXPECT_FALSE(fs::exists(server.path("www/a.txt")));
        EXPECT_FALSE(fs::exists(server.path("www/sub/b.txt")));
        EXPECT_EQ(Read(server.path("www/foreign.txt")), "not ours");
        EXPECT_EQ(Read(server.path("www/keep.txt")), "content of keep.txt");
        EXPECT_EQ(Read(server.path("www/notes.md")), "content of notes.md");

        // Deleted once: the next pass has nothing to delete or say.
        rig.nextPass();
        EXPECT_EQ(rig.fe.count("deleted on the server"), 0);

        fs::remove(rig.site / "keep.txt");
        rig.nextPass();
        EXPECT_EQ(rig.fe.count("The local folder holds no files: nothing is deleted on the server"),
                  1)
            << testing::PrintToString(rig.fe.pane(1));
        EXPECT_EQ(Read(server.path("www/keep.txt")), "content of keep.txt");
        rig.nextPass(); // said once while it lasts
        EXPECT_EQ(rig.fe.count("The local folder holds no files"), 0);
        rig.engine->ToggleRun();
        ASSERT_TRUE(rig.idle());
    }
}

// With the key off nothing is deleted, and what stays is said once.
TEST(RemoteDelete, offByDefault_whatStaysOnTheServerIsSaidOnce) {
    testsupport::FtpServer ftp;
    fs::create_directories(ftp.path("www"));
    const Server server{"pyftpdlib",
                        nullptr,
                        [&ftp](SyncEngine::TPassSettings& p) {
                            p.Host = ftp.hostPort();
                            p.User = ftp.user();
                            p.Password = ftp.password();
                        },
                        [&ftp](const std::string& r) { return ftp.path(r); },
                        true,
                        nullptr};
    Rig rig(server);
    for (const char* f : {"a.txt", "b.txt", "c.txt"})
        rig.site.write(f, "x", kOld);
    rig.switchOn();
    fs::remove(rig.site / "a.txt");
    rig.nextPass();
    EXPECT_EQ(rig.said("deleted here, kept on the server : a.txt (DeleteRemote=1 in the "
                       "configuration section deletes what was sent from here once it is "
                       "deleted here)"),
              1)
        << testing::PrintToString(rig.fe.pane(1));
    fs::remove(rig.site / "b.txt");
    fs::remove(rig.site / "c.txt");
    rig.fe.settings.Mask = "c*"; // what stays, once, whatever the mask says now
    rig.nextPass();
    EXPECT_EQ(rig.fe.count("2 files deleted here are kept on the server, first : "), 1)
        << testing::PrintToString(rig.fe.pane(1));
    rig.nextPass();
    EXPECT_EQ(rig.fe.count("deleted here"), 0);
    EXPECT_EQ(rig.fe.count("2 files"), 0);
    for (const char* f : {"www/a.txt", "www/b.txt", "www/c.txt"})
        EXPECT_TRUE(fs::exists(ftp.path(f))) << f;
    rig.engine->ToggleRun();
    ASSERT_TRUE(rig.idle());
}

// A copy changed on the server since it was sent is not replaced, and said
// once with the way out; an unchanged one is replaced; with the key off the
// held file goes. Over SFTP only a change of size shows.
TEST(RemoteKeep, copyChangedOnTheServerIsKeptUntilTheKeyIsOff_onEveryServer) {
    for (const Server& server : Servers()) {
        SCOPED_TRACE(server.name);
        Rig rig(server);
        rig.fe.settings.KeepRemoteChanges = true;
        for (const char* f : {"page.html", "other.html", "same.html"})
            rig.site.write(f, std::string("v1 of ") + f, kOld);
        rig.switchOn();
        ASSERT_EQ(Read(server.path("www/page.html")), "v1 of page.html")
            << testing::PrintToString(rig.fe.pane(2));

        // A colleague's fix (another size), and one of the same size an hour older.
        Write(server.path("www/page.html"), "colleague's fix of page.html");
        Write(server.path("www/same.html"), "v9 of same.html");
        fs::last_write_time(server.path("www/same.html"),
                            fs::last_write_time(server.path("www/same.html")) - 1h);
        for (const char* f : {"page.html", "other.html", "same.html"})
            rig.site.write(f, std::string("v2 of ") + f);
        rig.nextPass();
        const std::string held = "not sent, the server's copy changed since it was sent : ";
        const std::string way =
            " (to replace it, set KeepRemoteChanges=0 for one pass, or remove it there and save "
            "the file again)";
        EXPECT_EQ(rig.said(held + "page.html" + way), 1)
            << testing::PrintToString(rig.fe.pane(1)) << testing::PrintToString(rig.fe.pane(2));
        EXPECT_EQ(Read(server.path("www/page.html")), "colleague's fix of page.html");
        EXPECT_EQ(Read(server.path("www/other.html")), "v2 of other.html");
        EXPECT_EQ(Read(server.path("www/same.html")),
                  server.tellsTimes ? "v9 of same.html" : "v2 of same.html");
        EXPECT_EQ(rig.said(held + "same.html" + way), server.tellsTimes ? 1 : 0);

        rig.nextPass();
        EXPECT_EQ(rig.fe.count(held), 0) << testing::PrintToString(rig.fe.pane(1));

        rig.fe.settings.KeepRemoteChanges = false;
        rig.nextPass();
        EXPECT_EQ(Read(server.path("www/page.html")), "v2 of page.html")
            << testing::PrintToString(rig.fe.pane(1));
        rig.engine->ToggleRun();
        ASSERT_TRUE(rig.idle());
    }
}

// A server that cannot be reached for the check is a failed connection:
// said once, and the wait before the next try holds every file back, so it
// is not asked at every pass.
TEST(RemoteKeep, checkThatCannotConnectWaitsAsAFailedUploadDoes) {
    auto ftp = std::make_unique<testsupport::FtpServer>();
    fs::create_directories(ftp->path("www"));
    const Server server{"pyftpdlib",
                        nullptr,
                        [&ftp](SyncEngine::TPassSettings& p) {
                            p.Host = ftp->hostPort();
                            p.User = ftp->user();
                            p.Password = ftp->password();
                        },
                        [&ftp](const std::string& r) { return ftp->path(r); },
                        true,
                        nullptr};
    Rig rig(server);
    rig.fe.settings.KeepRemoteChanges = true;
    rig.site.write("page.html", "v1", kOld);
    rig.switchOn();
    ASSERT_EQ(Read(ftp->path("www/page.html")), "v1");
    ftp.reset(); // nothing listens there now
    rig.site.write("page.html", "v2");
    rig.nextPass();
    const auto refused = [&rig] {
        const auto p2 = rig.fe.pane(2);
        return std::count_if(p2.begin(), p2.end(), [](const std::string& l) {
            return l.find("Cannot connect") != std::string::npos;
        });
    };
    EXPECT_EQ(refused(), 1) << testing::PrintToString(rig.fe.pane(2));
    EXPECT_EQ(rig.fe.count("Cannot connect to "), 1) << testing::PrintToString(rig.fe.pane(1));
    rig.nextPass();
    EXPECT_EQ(refused(), 0) << testing::PrintToString(rig.fe.pane(2));
    EXPECT_EQ(rig.engine->IdleState()->PendingFiles.size(), 1u);
    rig.engine->ToggleRun();
    ASSERT_TRUE(rig.idle());
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

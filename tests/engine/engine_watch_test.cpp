// Watched passes and several connections, through the engine on a Qt event
// loop, against a real pyftpdlib server and real inotify. The full pass's timer
// is never fired here unless a test says so: whatever arrives came by an early
// pass. Early and full passes leave out the same names, and judge links from
// the local folder alike.

#include "engine/SyncEngine.h"
#include "engine_fixture.h"

#include "tests/support/FtpServer.h"
#include "tests/support/Links.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using enginetest::Recorder;
using enginetest::WaitUntil;
using testsupport::FtpServer;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

const auto kOld = std::chrono::system_clock::now() - std::chrono::hours(72);

// The file's bytes on the server, or "<absent>".
std::string onServer(const std::string& path) {
    return std::filesystem::exists(path) ? readFile(path) : std::string("<absent>");
}

struct Rig {
    FtpServer server;
    Recorder fe;
    TempDir site{"wendlemoor-site"};
    TempDir stateDir{"wendlemoor-state"};
    std::unique_ptr<SyncEngine::TSyncEngine> engine;

    explicit Rig(std::function<void(SyncEngine::TEngineOptions&)> tune = nullptr) {
        SyncEngine::TEngineOptions o;
        o.UploadQuiet = std::chrono::milliseconds(0); // no wait for fresh files
        o.FtpTimeout = 5;
        o.StateFolder = stateDir.path();
        o.WatchQuiet = 30ms;
        o.WatchLongest = 300ms;
        if (tune)
            tune(o);
        engine = std::make_unique<SyncEngine::TSyncEngine>(fe, o);
        // Field by field: GCC 12 at -O3 takes the aggregate's empty base for
        // an uninitialised string.
        fe.settings = {};
        fe.settings.Host = server.hostPort();
        fe.settings.User = server.user();
        fe.settings.Password = server.password();
        fe.settings.LocalFolder = site.path();
        fe.settings.RemoteFolder = "/";
        fe.settings.Mask = "*.*";
    }
    bool idle() {
        return WaitUntil([this] { return !engine->PassActive(); });
    }
    // Switched on, the first full pass done, the pause begun.
    void switchOn() {
        engine->ToggleRun();
        ASSERT_TRUE(idle());
    }
    bool arrives(const std::string& rel, const std::string& bytes) {
        return WaitUntil([&] { return onServer(server.path(rel)) == bytes; }, 10s);
    }
};

// A watch of our own making: each change is handed over as scripted.
class FakeWatch : public platform::TTreeWatch {
public:
    bool Start(const std::string&) override { return true; }
    void Stop() override {}
    bool Active() const override { return true; }
    std::size_t WatchCount() const override { return 1; }
    platform::TTreeChanges TakeChanges() override {
        std::lock_guard lock(mutex_);
        return std::exchange(changes_, {});
    }
    platform::TWaitResult WaitForChange(Clock::time_point deadline,
                                        const std::atomic<bool>* cancel) override {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, deadline, [&] { return arrived_ || (cancel && *cancel); });
        if (cancel && *cancel)
            return platform::TWaitResult::Cancelled;
        if (!arrived_)
            return platform::TWaitResult::TimedOut;
        arrived_ = false;
        return platform::TWaitResult::Changed;
    }
    void Wake() override { cv_.notify_all(); }
    void Hand(platform::TTreeChanges c) {
        {
            std::lock_guard lock(mutex_);
            changes_ = std::move(c);
            arrived_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    platform::TTreeChanges changes_;
    bool arrived_ = false;
};

} // namespace

// A save, a time stamp set back, a new folder with files in it, a folder
// removed and made again: each reaches the server by an early pass.
TEST(EngineWatch, changesDuringThePauseArriveByEarlyPasses) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine 8 watches only the subfolders made after the watch began, and this "
                    "test writes into folders that were there before";
#endif
    Rig rig;
    rig.site.write("keep/old.txt", "old", kOld);
    for (const char* folder : {"keep", "fresh", "fresh/deep", "again"})
        std::filesystem::create_directories(rig.server.path(folder));
    rig.switchOn();
    ASSERT_TRUE(rig.fe.reports.size() == 1 && !rig.fe.reports[0].Early);

    rig.site.write("saved.html", "saved");
    EXPECT_TRUE(rig.arrives("saved.html", "saved"));

    // Only the time changes, as `touch -d` or an unpacked archive leaves it.
    std::filesystem::resize_file(rig.site / "keep/old.txt", 3); // same size
    rig.site.setMtime("keep/old.txt", kOld - std::chrono::hours(24));
    EXPECT_TRUE(WaitUntil([&] { return rig.server.count("RNTO /keep/old.txt") == 1; }, 10s));

    rig.site.write("fresh/deep/new.txt", "new");
    EXPECT_TRUE(rig.arrives("fresh/deep/new.txt", "new"));
    rig.site.write("fresh/deep/later.txt", "later"); // the new folder is watched now
    EXPECT_TRUE(rig.arrives("fresh/deep/later.txt", "later"));

    rig.site.write("again/a.txt", "a1");
    EXPECT_TRUE(rig.arrives("again/a.txt", "a1"));
    std::filesystem::remove_all(rig.site / "again");
    rig.site.write("again/a.txt", "a2");
    EXPECT_TRUE(rig.arrives("again/a.txt", "a2"));

    EXPECT_GE(rig.fe.count("Changes seen, searching "), 4);
    for (const auto& r : rig.fe.reports)
        EXPECT_TRUE(&r == &rig.fe.reports.front() || r.Early);
    rig.engine->ToggleRun();
    ASSERT_TRUE(rig.idle());
}

// An early pass held back by the wait after a failed connection says what
// is owed in all, not only what it queued itself.
TEST(EngineWatch, anEarlyPassHeldBackCountsEveryFileOwed) {
    Rig rig;
    rig.fe.settings.Host = "127.0.0.1:1"; // nothing listens: the wait begins
    rig.site.write("a.txt", "a");
    rig.site.write("b.txt", "b");
    rig.switchOn();
    ASSERT_EQ(rig.fe.reports.back().OwedAfter, 2u);
    rig.fe.clear();
    rig.site.write("c.txt", "c");
    ASSERT_TRUE(WaitUntil([&] { return rig.fe.count("Not sent yet, ") > 0; }, 10s))
        << testing::PrintToString(rig.fe.pane(1));
    EXPECT_EQ(rig.fe.count("Not sent yet, 3 files owed: connection refused; next try in "), 1)
        << testing::PrintToString(rig.fe.pane(1));
    EXPECT_GE(rig.fe.count("Changes seen, searching 1 folder early"), 1);
    EXPECT_EQ(rig.fe.count("Changes seen, searching 1 folders"), 0);
    rig.engine->ToggleRun();
    ASSERT_TRUE(rig.idle());
}

// A save done goes at once: with a quiet period of an hour, a file closed
// after writing, and one an editor writes aside and renames into place, each
// arrive by an early pass long before that.
TEST(EngineWatch, aSaveStartsItsEarlyPassWithoutTheQuietPeriod) {
    Rig rig([](SyncEngine::TEngineOptions& o) {
        o.WatchQuiet = std::chrono::hours(1);
        o.WatchLongest = std::chrono::hours(2);
    });
    std::filesystem::create_directories(rig.server.path("sub"));
    rig.site.write("sub/page.html", "v1", kOld);
    rig.switchOn();

    int saves = 1;
#ifndef _WIN32 // Windows tells of no close after writing
    rig.site.write("saved.html", "saved");
    EXPECT_TRUE(rig.arrives("saved.html", "saved"));
    ++saves;
#endif

    rig.site.write("sub/.page.html.tmp", "v2");
    std::filesystem::rename(rig.site / "sub/.page.html.tmp", rig.site / "sub/page.html");
    EXPECT_TRUE(rig.arrives("sub/page.html", "v2"));
    EXPECT_GE(rig.fe.count("Changes seen, searching "), saves);
    rig.engine->ToggleRun();
    ASSERT_TRUE(rig.idle());
}

// A file its writer closed, or one renamed into place, is whole: it takes
// its name at once, whatever the wait for quiet. One written again since
// its close and still open waits under its temporary name, and goes as
// soon as it is closed.
TEST(EngineWatch, aFileItsWriterClosedTakesItsNameWithoutWaitingForQuiet) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows tells of no close after writing";
#endif
    Rig rig([](SyncEngine::TEngineOptions& o) { o.UploadQuiet = std::chrono::hours(1); });
    rig.fe.settings.Connections = 2; // the file held back holds back no other
    rig.switchOn();
    rig.site.write("b.txt", "v1");
    EXPECT_TRUE(rig.arrives("b.txt", "v1"));
    rig.site.write(".c.txt.tmp", "c");
    std::filesystem::rename(rig.site / ".c.txt.tmp", rig.site / "c.txt");
    EXPECT_TRUE(rig.arrives("c.txt", "c"));
    ASSERT_TRUE(rig.idle());

    const int fd = ::open((rig.site / "b.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, " v2", 3), 3);
    rig.site.write("a.txt", "a"); // its save starts the pass that finds both
    EXPECT_TRUE(rig.arrives("a.txt", "a"));
    EXPECT_TRUE(WaitUntil(
        [&] { return onServer(rig.server.path(".b.txt.wendlemoor-part")) == "v1 v2"; }, 10s));
    EXPECT_EQ(onServer(rig.server.path("b.txt")), "v1");
    ASSERT_EQ(::close(fd), 0);
    EXPECT_TRUE(rig.arrives("b.txt", "v1 v2"));
    EXPECT_EQ(rig.fe.count("changed while it was sent"), 0);
    rig.engine->ToggleRun();
    ASSERT_TRUE(rig.idle());
}

// Watch=0: timed passes only.
TEST(EngineWatch, watchOffSendsNothingBeforeTheTimedPass) {
    Rig rig;
    rig.fe.settings.Watch = false;
    rig.switchOn();
    rig.site.write("saved.html", "saved");
    // With the watch the file would be there in about 30 ms.
    WaitUntil([] { return false; }, 600ms);
    EXPECT_FALSE(std::filesystem::exists(rig.server.path("saved.html")));
    rig.engine->TimerFired();
    ASSERT_TRUE(rig.idle());
    EXPECT_EQ(readFile(rig.server.path("saved.html")), "saved");
}

// More folders than the watch may have: said once; the folders it could
// watch still go early, the others with the timed passes.
TEST(EngineWatch, watchLimitIsSaidOnceAndTimedPassesGoOn) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows watches a whole tree through one handle: there is no watch limit";
#endif
    Rig rig([](SyncEngine::TEngineOptions& o) { o.Watch.MaxWatches = 1; });
    for (const char* f : {"a", "b", "c"}) {
        rig.site.mkdir(f);
        std::filesystem::create_directories(rig.server.path(f));
    }
    rig.switchOn();
    rig.site.write("root.txt", "r"); // the root has the one watch
    EXPECT_TRUE(rig.arrives("root.txt", "r"));
    rig.site.write("c/unwatched.txt", "u");
    rig.engine->TimerFired();
    ASSERT_TRUE(rig.idle());
    rig.engine->TimerFired();
    ASSERT_TRUE(rig.idle());
    EXPECT_EQ(readFile(rig.server.path("c/unwatched.txt")), "u");
    const auto p1 = rig.fe.pane(1);
    EXPECT_EQ(std::count_if(p1.begin(), p1.end(),
                            [](const std::string& l) {
                                return l.find("timed passes go on") != std::string::npos;
                            }),
              1);
}

// Events lost: the watch says so, and only a full pass can tell what changed.
TEST(EngineWatch, overflowStartsAFullPass) {
    FakeWatch* fake = nullptr;
    Rig rig([&](SyncEngine::TEngineOptions& o) {
        o.WatchFactory = [&fake] {
            auto w = std::make_unique<FakeWatch>();
            fake = w.get();
            return w;
        };
    });
    rig.site.mkdir("sub");
    std::filesystem::create_directories(rig.server.path("sub"));
    rig.switchOn();
    ASSERT_NE(fake, nullptr);
    rig.site.write("sub/missed.txt", "m");
    platform::TTreeChanges lost;
    lost.Overflow = true;
    lost.Troubles.push_back({platform::TWatchTroubleKind::Overflow, "Too many changes at once"});
    fake->Hand(lost);
    EXPECT_TRUE(rig.arrives("sub/missed.txt", "m"));
    EXPECT_FALSE(rig.fe.reports.back().Early);
    EXPECT_EQ(rig.fe.count("Too many changes at once"), 1);
}

// Connections=4: every file once, byte for byte, over four logins; Stop ends
// all four, and whatever did not arrive stays owed.
TEST(EngineConnections, fourConnectionsSendEveryFileOnceAndStopEndsThemAll) {
    Rig rig;
    rig.fe.settings.Connections = 4;
    rig.fe.settings.Watch = false;
    std::set<std::string> names;
    for (int i = 0; i < 40; ++i) {
        const std::string n = "f" + std::to_string(i) + ".bin";
        rig.site.write(n, std::string(1000 + i, char('a' + i % 26)));
        names.insert(n);
    }
    rig.engine->StopAfterPass = true;
    rig.engine->ToggleRun();
    ASSERT_TRUE(rig.idle());
    for (const auto& n : names)
        EXPECT_EQ(readFile(rig.server.path(n)), readFile(rig.site / n)) << n;
    std::multiset<std::string> stored;
    for (const auto& c : rig.server.commands())
        if (c.rfind("RNTO ", 0) == 0)
            stored.insert(c.substr(6));
    EXPECT_EQ(stored.size(), names.size());
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), names);
    EXPECT_EQ(rig.server.count("<- USER "), 4);
    for (const char* tag : {"[1] ", "[2] ", "[3] ", "[4] "})
        EXPECT_GT(rig.fe.count(tag, 2), 0) << tag;

    // Stop at the first store of a later pass.
    for (const auto& n : names)
        rig.site.write(n, std::string(2'000'000, 'z'));
    rig.fe.onLine = [&](const std::string& line) {
        if (line.find("> STOR ") != std::string::npos)
            rig.engine->Cancel();
    };
    const auto started = std::chrono::steady_clock::now();
    rig.engine->ToggleRun();
    ASSERT_TRUE(rig.idle());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(rig.fe.reports.back().End, SyncEngine::TPassEnd::peCancelled);
    const auto& pending = rig.engine->IdleState()->PendingFiles;
    for (const auto& n : names) {
        const bool arrived = onServer(rig.server.path(n)) == readFile(rig.site / n);
        EXPECT_TRUE(arrived || pending.count(rig.site / n)) << n;
    }
    EXPECT_GT(pending.size(), names.size() / 2);
}

// DotFiles=1 with patterns: .htaccess goes, what the patterns name does not,
// by the first pass, by early passes, and by a full pass after them.
TEST(EngineWatchExclude, dotFilesAndPatterns_fullAndEarlyPassesLeaveOutTheSame) {
    Rig rig;
    rig.fe.settings.DotFiles = true;
    rig.fe.settings.Exclude = "*.tmp; cache/; /drafts; .git/";
    for (const char* folder : {"www", "cache", "www/cache", ".git", "drafts", "www/drafts"})
        std::filesystem::create_directories(rig.server.path(folder));
    for (const char* f : {".htaccess", "a.txt", "x.b.tmp", "cache/c.txt", "www/cache/d.txt",
                          ".git/config", "drafts/e.txt", "www/drafts/f.txt"})
        rig.site.write(f, f);
    rig.switchOn();
    for (const char* f : {".htaccess", "a.txt", "www/drafts/f.txt"})
        EXPECT_EQ(onServer(rig.server.path(f)), f) << f;
    for (const char* f :
         {"x.b.tmp", "cache/c.txt", "www/cache/d.txt", ".git/config", "drafts/e.txt"})
        EXPECT_EQ(onServer(rig.server.path(f)), "<absent>") << f;
    EXPECT_EQ(rig.fe.reports.back().Queued, 3u);

    // Early: what is left out changes first, then a file that goes. The
    // folders left out are not even watched.
    for (const char* f : {"www/y.tmp", "cache/new.txt", "www/cache/new.txt", ".git/HEAD"})
        rig.site.write(f, "left out");
    rig.site.write("www/.htaccess", "early");
    EXPECT_TRUE(rig.arrives("www/.htaccess", "early"));
    ASSERT_TRUE(rig.idle());
    EXPECT_TRUE(rig.fe.reports.back().Early);

    // A full pass finds nothing more to send.
    rig.engine->TimerFired();
    ASSERT_TRUE(rig.idle());
    EXPECT_FALSE(rig.fe.reports.back().Early);
    EXPECT_EQ(rig.fe.reports.back().Queued, 0u);
    for (const char* f : {"www/y.tmp", "cache/new.txt", "www/cache/new.txt", ".git/HEAD"})
        EXPECT_EQ(rig.server.count(std::string("STOR /") + f), 0) << f;
    EXPECT_EQ(rig.fe.count("changed : "), 4) << "no line per file left out";
}

// DotFiles=1 and no Exclude= key: the version-control folders stay home.
TEST(EngineWatchExclude, dotFilesWithoutExcludeKey_leaveOutVersionControlFolders) {
    Rig rig;
    rig.fe.settings.DotFiles = true;
    for (const char* folder : {".git", ".svn", ".hg", ".well-known"})
        std::filesystem::create_directories(rig.server.path(folder));
    for (const char* f :
         {".htaccess", ".well-known/security.txt", ".git/config", ".svn/entries", ".hg/store"})
        rig.site.write(f, f);
    rig.engine->StopAfterPass = true;
    rig.engine->ToggleRun();
    ASSERT_TRUE(rig.idle());
    EXPECT_EQ(onServer(rig.server.path(".htaccess")), ".htaccess");
    EXPECT_EQ(onServer(rig.server.path(".well-known/security.txt")), ".well-known/security.txt");
    for (const char* f : {".git/config", ".svn/entries", ".hg/store"})
        EXPECT_EQ(onServer(rig.server.path(f)), "<absent>") << f;
}

// The default: names beginning with "." are left out, by early passes too.
TEST(EngineWatchExclude, withoutDotFiles_dotNamesStayOutOfEveryPass) {
    Rig rig;
    rig.site.write(".htaccess", "x");
    rig.switchOn();
    rig.site.write(".later", "x");
    rig.site.write("page.html", "page");
    EXPECT_TRUE(rig.arrives("page.html", "page"));
    ASSERT_TRUE(rig.idle());
    // Final names: a store goes first to a temporary name of our own, which begins with ".".
    EXPECT_EQ(rig.server.count("RNTO /."), 0);
    EXPECT_EQ(rig.server.count("STOR /.htaccess"), 0);
    EXPECT_EQ(rig.server.count("STOR /.later"), 0);
}

// An early pass searches one folder, yet a link to a file elsewhere in the
// tree is inside the local folder, as a full pass finds it.
TEST(EngineWatchExclude, earlyPass_linkInsideTheTreeIsFollowedNotCalledOutside) {
    Rig rig;
    for (const char* folder : {"sub", "docs"})
        std::filesystem::create_directories(rig.server.path(folder));
    rig.site.write("docs/a.txt", "shared");
    rig.site.mkdir("sub");
    rig.switchOn();
    const testsupport::TestLink toA("../docs/a.txt", rig.site / "sub/to_a");
    EXPECT_TRUE(rig.arrives("sub/to_a", "shared"));
    ASSERT_TRUE(rig.idle());
    EXPECT_TRUE(rig.fe.reports.back().Early);
    EXPECT_EQ(rig.fe.count("link leads outside"), 0);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

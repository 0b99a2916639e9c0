// The pass engine without a window: a recording front end on a Qt event loop,
// real temp trees, a real pyftpdlib server, and the scripted peer for faults.
// Each test names the way a pass could end silently, lose a Stop, or repeat a
// refusal for ever.

#include "engine/SyncEngine.h"
#include "engine/SyncState.h"
#include "engine_fixture.h"
#include "platform/Paths.h"

#include "tests/support/FtpServer.h"
#ifndef _WIN32
#include "tests/support/NoFreeDescriptor.h"
#endif
#include "tests/support/ScriptedFtpPeer.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cctype>

#include <fstream>
#include <set>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using enginetest::Recorder;
using enginetest::WaitUntil;
using SyncEngine::TPassEnd;
using testsupport::FtpServer;
using testsupport::ScriptedFtpPeer;
using testsupport::TempDir;

namespace {

const auto kOld = std::chrono::system_clock::now() - std::chrono::hours(72);
const char* const kFirstCompare =
    "First search, comparing with the server's files (FirstPass=compare): a file it lacks, "
    "holds in another size or holds older is to be sent";
// Said after the first pass's line when only today's files go.
const char* const kFirstPassHint =
    "Older files are not sent now: FirstPass=all in the configuration section sends every "
    "file at the first pass, FirstPass=compare what the server lacks or holds in another size";

struct Rig {
    Recorder fe;
    TempDir site{"wendlemoor-site"};
    TempDir stateDir{"wendlemoor-state"};
    std::unique_ptr<SyncEngine::TSyncEngine> engine;

    Rig() {
        SyncEngine::TEngineOptions o;
        o.UploadQuiet = std::chrono::milliseconds(0); // no wait for fresh files
        o.FtpTimeout = 5;
        o.RetryDelayMin = 10s;
        o.StateFolder = stateDir.path();
        engine = std::make_unique<SyncEngine::TSyncEngine>(fe, o);
        fe.settings = {{}, "127.0.0.1:1", "u", "p", site.path(), "/", "*.*"};
        // The passes here are the timer's: a save would start an early one at
        // once, and Wine may tell of a write after the pass that sent it began.
        fe.settings.Watch = false;
        // Old files are new to a later pass only: start from a completed first pass.
    }
    void target(const std::string& hostPort, const std::string& user, const std::string& pw,
                const std::string& remote = "/") {
        fe.settings.Host = hostPort;
        fe.settings.User = user;
        fe.settings.Password = pw;
        fe.settings.RemoteFolder = remote;
    }
    void target(const FtpServer& s, const std::string& remote = "/") {
        target(s.hostPort(), s.user(), s.password(), remote);
    }
    bool idle() {
        return WaitUntil([this] { return !engine->PassActive(); });
    }
    // Switches on and waits for the first pass to end; stays on.
    void switchOn() {
        engine->StopAfterPass = false;
        engine->ToggleRun();
        ASSERT_TRUE(idle());
    }
    // The timer's pass, as Timer1 would start it.
    void nextPass() {
        engine->TimerFired();
        ASSERT_TRUE(idle());
    }
    // A completed first pass that sends nothing older than today.
    void settle() {
        switchOn();
        ASSERT_FALSE(engine->IdleState()->FirstSearch);
        fe.clear();
    }
};

} // namespace

// A Stop that lands after the search, just before the connect, is not lost:
// nothing is sent and the files stay owed.
TEST(EngineCancel, stopJustBeforeTheConnectSendsNothingAndKeepsTheFilesOwed) {
    FtpServer server;
    Rig rig;
    rig.target(server);
    rig.settle();
    rig.site.write("a.txt", "a", kOld);
    rig.site.write("b.txt", "b", kOld);
    rig.fe.onLine = [&](const std::string& line) {
        if (line.rfind("Sending ", 0) == 0 && line.find("done") == std::string::npos)
            rig.engine->Cancel(); // from the pass thread, as Stop from the window would
    };
    rig.nextPass();
    EXPECT_EQ(server.count("<- USER "), 0);
    EXPECT_EQ(rig.engine->IdleState()->PendingFiles.size(), 2u);
    ASSERT_FALSE(rig.fe.reports.empty());
    EXPECT_EQ(rig.fe.reports.back().End, TPassEnd::peCancelled);
}

// Every way out of a pass either arms the next pass or switches off, saying why.
TEST(EngineNoSilentStop, everyWayOutArmsTheNextPassOrSwitchesOffSayingWhy) {
    // A mask refused by the search, typed while the engine runs.
    {
        Rig rig;
        rig.settle();
        EXPECT_GT(rig.fe.armed, 0);
        rig.fe.settings.Mask = "sub/*.txt";
        EXPECT_THROW(rig.engine->TimerFired(), std::exception);
        EXPECT_FALSE(rig.engine->Running());
        EXPECT_FALSE(rig.fe.running);
        EXPECT_EQ(rig.fe.count("Synchronization switched off: "), 1);
    }
    // An error during the upload ("Pass failed:"): nothing kept, the next pass armed.
    {
        FtpServer server;
        Rig rig;
        rig.target(server);
        rig.settle();
        rig.site.write("a.txt", "a", kOld);
        rig.fe.onLine = [](const std::string& line) {
            if (line == "Sending 1 file")
                throw std::runtime_error("disk on fire");
        };
        rig.nextPass();
        EXPECT_TRUE(rig.engine->Running());
        EXPECT_GT(rig.fe.armed, 0);
        EXPECT_EQ(rig.fe.reports.back().End, TPassEnd::peFailed);
        EXPECT_EQ(rig.fe.count("Pass failed: disk on fire"), 1);
        rig.fe.onLine = nullptr;
        rig.nextPass(); // seen again: the failed pass committed nothing
        EXPECT_EQ(testsupport::readFile(server.path("a.txt")), "a");
    }
    // A search that ends early while the engine is still on.
    {
        Rig rig;
        rig.settle();
        rig.site.write("a.txt", "a");
        SyncEngine::TEngineOptions& o = rig.engine->Options;
        o.EntryHook = [](const std::string&, const std::string&) {
            throw std::runtime_error("walk failed");
        };
        rig.nextPass();
        EXPECT_EQ(rig.fe.reports.back().End, TPassEnd::peIncomplete);
        EXPECT_EQ(rig.fe.count("The search ended early"), 1);
        EXPECT_GT(rig.fe.armed, 0);
        EXPECT_TRUE(rig.engine->Running());
    }
}

// Refusals that cannot pass by themselves are said once, naming the file, and
// cost no login on later passes; a corrected field tries them again.
TEST(EngineRefusals, saidOnceNamingTheFileAndLeftUntilTheFileOrFieldChanges) {
    FtpServer server;
    std::filesystem::create_directories(server.path("www"));
    Rig rig;
    rig.target(server, "/www/");
    rig.settle();
#ifndef _WIN32
    rig.site.write("tab\there.txt", "t", kOld); // Windows allows no control character in a name
#endif
    rig.site.write("gone.txt", "g", kOld);
    // Deleted after the search reported it: owed, and forgotten by the next
    // full pass, which no longer finds it.
    rig.engine->Options.EntryHook = [&](const std::string& folder, const std::string& name) {
        if (name == "gone.txt")
            std::filesystem::remove(folder + "/" + name);
    };
    rig.nextPass();
    rig.engine->Options.EntryHook = nullptr;
#ifndef _WIN32
    EXPECT_EQ(rig.fe.count("not sent, the name holds a control character : tab\\x09here.txt"), 1);
#endif
    EXPECT_EQ(rig.fe.count("refused, not sent until it changes : gone.txt"), 0);
    EXPECT_EQ(rig.fe.count("Cannot open " + rig.site.path() + platform::PathDelim +
                               "gone.txt: No such file",
                           2),
              1);
    EXPECT_EQ(server.count("<- USER "), 1);
    rig.fe.clear();
    for (int i = 0; i < 3; ++i)
        rig.nextPass();
    EXPECT_TRUE(rig.fe.pane(1).empty());
    EXPECT_EQ(server.count("<- USER "), 1);

    // A remote folder no command line can carry: every file refused before any
    // connection, once; corrected, they go.
    // Another remote folder is another target, whose first pass sends today's files.
    rig.site.write("x.txt", "x");
    rig.fe.settings.RemoteFolder = "/www\r/";
    rig.nextPass();
    rig.nextPass();
    EXPECT_EQ(rig.fe.count("not sent, the remote folder holds a control character : x.txt"), 1);
    EXPECT_EQ(server.count("<- USER "), 1);
    rig.fe.settings.RemoteFolder = "/www/";
    rig.nextPass();
    EXPECT_EQ(testsupport::readFile(server.path("www/x.txt")), "x");
}

// Only files are sent: a folder without owner-write permission carries the
// read-only flag but is no file.
// Timed passes a second apart over a missing remote folder: the cause is
// said once, the server sees one store into it until the next try is due,
// and the other files go as they change.
TEST(EngineStoreCause, aMissingRemoteFolderIsTriedOncePerDelayNotOncePerPass) {
    FtpServer server;
    std::filesystem::create_directories(server.path("www"));
    Rig rig;
    rig.target(server, "/www/");
    rig.settle();
    rig.site.write("sub/a.txt", "a", kOld);
    rig.site.write("sub/b.txt", "b", kOld);
    for (int pass = 0; pass < 6; ++pass) {
        if (pass == 3)
            rig.site.write("c.txt", "c", kOld);
        rig.nextPass();
    }
    EXPECT_EQ(server.count("<- STOR /www/sub/"), 1) << "the folder's other file is not tried";
    EXPECT_EQ(rig.fe.count("Remote folder missing : /www/sub/"), 1);
    EXPECT_EQ(rig.fe.count("550", 2), 1) << "its dialogue once";
    EXPECT_EQ(rig.fe.count("Sending "), 2) << "the first pass, and c.txt's";
    EXPECT_EQ(rig.fe.count("pending : "), 0) << "what waits is not said again";
    EXPECT_EQ(rig.fe.count("Sent 1 file; 2 more wait: remote folder missing; next try in "), 1);
    EXPECT_EQ(testsupport::readFile(server.path("www/c.txt")), "c");
    ASSERT_FALSE(rig.fe.reports.empty());
    EXPECT_EQ(rig.fe.reports.back().OwedAfter, 2u);
    for (const auto& r : rig.fe.reports)
        EXPECT_FALSE(r.ConnectFailed) << "held back by its cause is no failed connection";
}

TEST(EngineEntries, readOnlyFolderIsNotQueuedAsAFile) {
    FtpServer server;
    Rig rig;
    rig.target(server);
    rig.settle();
    rig.site.write("ro/inner.txt", "i", kOld);
    std::filesystem::create_directories(server.path("ro"));
#ifdef _WIN32
    const std::wstring ro = testsupport::fsPath(rig.site / "ro").wstring();
    ::SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_READONLY);
    rig.nextPass();
    ::SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_NORMAL);
#else
    ::chmod((rig.site / "ro").c_str(), 0555);
    rig.nextPass();
    ::chmod((rig.site / "ro").c_str(), 0755);
#endif
    std::string inner = "changed : ro/inner.txt";
    std::replace(inner.begin(), inner.end(), '/', platform::PathDelim);
    EXPECT_EQ(rig.fe.pane(1), (std::vector<std::string>{inner, "Sending 1 file", "Sent 1 file"}));
}

// The wait before reconnecting: the cause said once, no "Sending" line while
// nothing is tried, and gone with Stop, Start or a corrected login.
TEST(EngineReconnectWait, saidOnceAndResetByStopStartOrACorrectedLogin) {
    FtpServer server;
    Rig rig;
    rig.target(server.hostPort(), server.user(), "wrong");
    rig.settle();
    rig.site.write("a.txt", "a", kOld);
    rig.nextPass(); // 530: the wait begins
    EXPECT_EQ(rig.fe.count("Sending 1 file"), 1);
    for (int i = 0; i < 3; ++i)
        rig.nextPass();
    EXPECT_EQ(rig.fe.count("Sending "), 1);
    EXPECT_EQ(rig.fe.count("Login refused by "), 1);
    EXPECT_EQ(rig.fe.count("Sent none of 1 file: 1 owed, login refused; next try in 10 s"), 1);
    EXPECT_EQ(rig.fe.count("Not sent yet"), 0) << "nothing new held back: nothing said";
    EXPECT_EQ(rig.fe.reports.back().Need, SyncEngine::TNeed::ndLogin);
    EXPECT_TRUE(rig.fe.reports.back().Waited);
    EXPECT_EQ(server.count("<- USER "), 1);

    // Stop, then Start: tried at once.
    rig.engine->ToggleRun();
    rig.switchOn();
    EXPECT_EQ(server.count("<- USER "), 2);

    // Tried again: counted, not said again.
    EXPECT_EQ(rig.fe.count("Login refused by "), 1);
    EXPECT_EQ(rig.fe.count("Sent none of 1 file: 1 owed, login refused (2nd time since "), 1);

    // The corrected password is tried by the very next pass.
    rig.fe.settings.Password = server.password();
    rig.nextPass();
    EXPECT_EQ(server.count("<- USER "), 3);
    EXPECT_EQ(rig.fe.pane(1).back(), "Sent 1 file");
    EXPECT_EQ(rig.fe.reports.back().Need, SyncEngine::TNeed::ndNone);
    EXPECT_EQ(testsupport::readFile(server.path("a.txt")), "a");
}

// The local folder is one root: ";" is part of its name; a missing or empty
// folder is said in pane 1 once per pass and commits nothing.
TEST(EngineLocalFolder, isOneRootAndAMissingOrEmptyOneIsSaid) {
    FtpServer server;
    Rig rig;
    rig.target(server);
    const std::string odd = rig.site.mkdir("a;b");
    rig.site.mkdir("a");
    rig.site.write("a/elsewhere.txt", "e", kOld);
    rig.fe.settings.LocalFolder = odd;
    rig.settle();
    rig.site.write("a;b/in.txt", "i", kOld);
    rig.nextPass();
    EXPECT_EQ(rig.fe.pane(1), (std::vector<std::string>{"changed : in.txt", "Sending 1 file",
                                                        "Sent 1 file"}));

    const struct {
        std::string folder;
        std::string line;
    } cases[] = {
        {rig.site / "nosuch",
         "Local folder not found, nothing searched : " + (rig.site / "nosuch")},
        {"", "No local folder given, nothing searched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        rig.fe.clear();
        rig.fe.settings.LocalFolder = c.folder;
        rig.nextPass();
        rig.nextPass();
        // Said once while it lasts, and no pass that searched nothing is
        // called a first search.
        EXPECT_EQ(rig.fe.pane(1), (std::vector<std::string>{c.line}));
        EXPECT_EQ(rig.fe.reports.back().Need, SyncEngine::TNeed::ndFolder);
        EXPECT_EQ(rig.fe.reports.back().End, TPassEnd::peIncomplete);
        EXPECT_GT(rig.fe.armed, 0);
    }
}

// A folder deeper than the system's path limit is named, not skipped in silence.
TEST(EngineLocalFolder, folderBeyondThePathLimitIsNamedInPaneOne) {
#ifdef _WIN32
    GTEST_SKIP() << "made level by level with mkdirat() past PATH_MAX; Windows' \\\\?\\ paths "
                    "reach 32,767 characters, which this test does not build";
#else
    Rig rig;
    rig.settle();
    // 25 levels of 200 bytes: made relative to each other, past PATH_MAX.
    const std::string part(200, 'd');
    std::vector<int> fds{::open(rig.site.path().c_str(), O_RDONLY | O_DIRECTORY)};
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(::mkdirat(fds.back(), part.c_str(), 0755), 0);
        fds.push_back(::openat(fds.back(), part.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_GE(fds.back(), 0);
    }
    rig.nextPass();
    EXPECT_EQ(rig.fe.count("Folder not searched (its path is longer than the system allows) : "),
              1);
    // Removed bottom up through the handles: by path it could not be reached.
    ::close(fds.back());
    fds.pop_back();
    while (!fds.empty()) {
        ::unlinkat(fds.back(), part.c_str(), AT_REMOVEDIR);
        ::close(fds.back());
        fds.pop_back();
    }
#endif
}

// Pending files that were deleted, or no longer match the mask, are forgotten.
TEST(EnginePending, deletedOrUnmatchedPendingFilesAreForgotten) {
    Rig rig;
    rig.target("127.0.0.1:1", "u", "p"); // refused at once: everything stays owed
    rig.settle();
    rig.site.write("a.txt", "a", kOld);
    rig.site.write("b.log", "b", kOld);
    rig.site.write("c.txt", "c", kOld);
    rig.nextPass();
    EXPECT_EQ(rig.engine->IdleState()->PendingFiles.size(), 3u);
    std::filesystem::remove(rig.site / "a.txt");
    rig.fe.settings.Mask = "*.txt";
    rig.nextPass();
    const auto& pending = rig.engine->IdleState()->PendingFiles;
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.count(rig.site / "c.txt"), 1u);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace {

// A program started again: a new engine on the same state folder.
struct Restartable {
    TempDir site{"wendlemoor-site"};
    TempDir stateDir{"wendlemoor-state"};
    Recorder fe;
    std::unique_ptr<SyncEngine::TSyncEngine> engine;

    void start(const SyncEngine::TPassSettings& s) {
        engine.reset(); // a clean exit of the previous copy
        fe.clear();
        fe.reports.clear();
        SyncEngine::TEngineOptions o;
        o.UploadQuiet = std::chrono::milliseconds(0); // no wait for fresh files
        o.FtpTimeout = 5;
        o.StateFolder = stateDir.path();
        engine = std::make_unique<SyncEngine::TSyncEngine>(fe, o);
        fe.settings = s;
        if (fe.settings.LocalFolder.empty())
            fe.settings.LocalFolder = site.path();
        engine->StopAfterPass = false;
        engine->ToggleRun();
        ASSERT_TRUE(WaitUntil([this] { return !engine->PassActive(); }));
    }
};

SyncEngine::TPassSettings For(const FtpServer& s) {
    return {{}, s.hostPort(), s.user(), s.password(), "", "/", "*.*"};
}

} // namespace

// What changed while the program was closed, stamped in the past as an
// unpacked archive leaves it, is sent by the first pass after the start.
TEST(EngineRestart, editStampedLastYearWhileClosedIsSentByTheFirstPass) {
    FtpServer server;
    Restartable p;
    p.site.write("page.html", "v1", kOld);
    p.site.write("same.html", "s", kOld);
    p.start(For(server)); // first use: today's files only, the rest recorded
    EXPECT_EQ(p.fe.pane(1), (std::vector<std::string>{
                                "First search, searching all modified files today", kFirstPassHint}));

    p.engine.reset(); // closed
    p.site.write("page.html", "v2 from an archive",
                 std::chrono::system_clock::now() - std::chrono::hours(24 * 365));
    p.site.write("new-old.html", "n", kOld);
    p.start(For(server));
    const auto lines = p.fe.pane(1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("First search since ", 0), 0u) << lines[0];
    EXPECT_EQ(testsupport::readFile(server.path("page.html")), "v2 from an archive");
    EXPECT_EQ(testsupport::readFile(server.path("new-old.html")), "n");
    EXPECT_FALSE(std::filesystem::exists(server.path("same.html")));
}

TEST(EngineRestart, pendingFileSurvivesARestart) {
    FtpServer server;
    Restartable p;
    SyncEngine::TPassSettings wrong = For(server);
    wrong.Password = "wrong";   // the password is no part of the target
    p.site.write("a.txt", "a"); // today's: the first pass owes it
    p.start(wrong);
    EXPECT_EQ(p.engine->IdleState()->PendingFiles.size(), 1u);

    p.start(For(server));
    EXPECT_EQ(p.fe.count("pending : a.txt"), 1);
    EXPECT_EQ(testsupport::readFile(server.path("a.txt")), "a");
    EXPECT_TRUE(p.engine->IdleState()->PendingFiles.empty());
}

// A server found to take no commands sent ahead (here it answers TYPE
// before the EPSV sent with it) is remembered for the target: after a
// restart it is spoken to in step from the first command, unsaid.
TEST(EngineRestart, serverThatTakesNoCommandsSentAheadIsSpokenToInStepAfterARestart) {
    ScriptedFtpPeer peer;
    peer.on("EPSV", {.reply = "200 Type set\r\n229 Entering Extended Passive Mode (|||{port}|)\r\n"});
    peer.on("TYPE", {.silent = true});
    const SyncEngine::TPassSettings settings{{}, peer.hostPort(), "u", "p", "", "/", "*.*"};
    Restartable p;
    p.site.write("a.txt", "a");
    p.start(settings);
    EXPECT_EQ(peer.files()["/a.txt"], "a");
    auto said = [&] {
        int n = 0;
        for (const auto& l : p.fe.pane(2))
            n += l.find("one command at a time from now on") != std::string::npos;
        return n;
    };
    EXPECT_EQ(said(), 1);

    p.site.write("b.txt", "b");
    p.start(settings);
    EXPECT_EQ(peer.files()["/b.txt"], "b");
    EXPECT_EQ(said(), 0);
    const auto lines = p.fe.pane(2);
    const auto at = [&](const std::string& start) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind(start, 0) == 0; }) -
               lines.begin();
    };
    EXPECT_LT(at("< 229 "), at("> TYPE I")) << testing::PrintToString(lines);
}

#ifdef _WIN32
// Windows takes a folder's name in any letter case: typed another way it is
// still the same target, with one state (the owed file is still owed) and
// one lock.
TEST(EngineRestart, theLocalFolderInAnotherLetterCaseIsTheSameTarget) {
    FtpServer server;
    Restartable p;
    SyncEngine::TPassSettings wrong = For(server);
    wrong.Password = "wrong";
    p.site.write("a.txt", "a");
    p.start(wrong);
    ASSERT_EQ(p.engine->IdleState()->PendingFiles.size(), 1u);

    SyncEngine::TPassSettings shouted = For(server);
    shouted.LocalFolder = p.site.path();
    for (char& c : shouted.LocalFolder)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(shouted.LocalFolder, p.site.path());
    EXPECT_EQ(SyncState::StateFileName(SyncState::TTarget::FromFields(
                  shouted.Host, shouted.User, shouted.LocalFolder, shouted.RemoteFolder)),
              SyncState::StateFileName(SyncState::TTarget::FromFields(
                  wrong.Host, wrong.User, p.site.path(), wrong.RemoteFolder)));
    p.start(shouted);
    EXPECT_EQ(p.fe.count("pending : a.txt"), 1);
    EXPECT_EQ(testsupport::readFile(server.path("a.txt")), "a");
    EXPECT_TRUE(p.engine->IdleState()->PendingFiles.empty());
}
#endif

// A damaged state is named, set aside, and the first-use rule applies.
TEST(EngineRestart, damagedStateIsNamedSetAsideAndTheFirstUseRuleApplies) {
    FtpServer server;
    Restartable p;
    p.site.write("a.txt", "a", kOld);
    p.start(For(server));
    p.engine.reset();
    std::string stateFile;
    for (const auto& e : std::filesystem::directory_iterator(p.stateDir.path()))
        if (e.path().extension() == ".state")
            stateFile = e.path().string();
    ASSERT_FALSE(stateFile.empty());
    {
        std::fstream f(stateFile, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(20);
        f.put('\x55');
    }
    p.site.write("b.txt", "b", kOld);
    p.start(For(server));
    const auto lines = p.fe.pane(1);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find(stateFile), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "First search, searching all modified files today");
    EXPECT_TRUE(std::filesystem::exists(stateFile + ".bad"));
    EXPECT_FALSE(std::filesystem::exists(server.path("b.txt"))); // old: recorded, not sent
}

// The journal beside the state holds what the last passes learned; a
// damaged one is named, set aside, and the state as last written whole
// used: what was sent since is sent again, nothing is missed.
TEST(EngineRestart, damagedJournalIsNamedSetAsideAndTheWholeStateUsed) {
    FtpServer server;
    Restartable p;
    p.site.write("a.txt", "a", kOld);
    p.start(For(server)); // first use: recorded, saved whole
    p.engine.reset();
    p.site.write("b.txt", "b", kOld);
    p.start(For(server)); // sent, and saved to the journal
    p.engine.reset();
    ASSERT_EQ(server.count("RNTO /b.txt"), 1);
    std::string journal;
    for (const auto& e : std::filesystem::directory_iterator(p.stateDir.path()))
        if (e.path().extension() == ".journal")
            journal = e.path().string();
    ASSERT_FALSE(journal.empty());
    {
        std::fstream f(journal, std::ios::in | std::ios::out | std::ios::binary);
        f.put('X'); // its header
    }
    p.start(For(server));
    const auto lines = p.fe.pane(1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "The state file's journal " + journal + " has a damaged header; it was "
                        "set aside as " + journal + ".bad, and the state as last written whole "
                        "is used");
    EXPECT_EQ(p.fe.count("First search since "), 1);
    EXPECT_EQ(server.count("RNTO /b.txt"), 2);
    EXPECT_EQ(server.count("RNTO /a.txt"), 0);
}

// Files deleted from the tree leave the record of known files at the next
// full pass, in memory and in the stored state: it does not grow for ever.
TEST(EngineRestart, deletedFilesAreForgottenByTheNextFullPass) {
    FtpServer server;
    Restartable p;
    for (int i = 0; i < 200; ++i)
        p.site.write("old/f" + std::to_string(i) + ".txt", "x", kOld);
    p.site.write("kept.txt", "k", kOld);
    p.start(For(server));
    ASSERT_EQ(p.engine->IdleState()->KnownFiles.size(), 201u);
    std::filesystem::remove_all(p.site / "old");
    p.engine->TimerFired();
    ASSERT_TRUE(WaitUntil([&] { return !p.engine->PassActive(); }));
    EXPECT_EQ(p.engine->IdleState()->KnownFiles.size(), 1u);
    p.engine.reset(); // saved at the exit
    SyncState::TStateStore store(p.stateDir.path());
    const auto loaded = store.Load(
        SyncState::TTarget::FromFields(server.hostPort(), server.user(), p.site.path(), "/"));
    ASSERT_EQ(loaded.Status, SyncState::LoadResult::EStatus::Loaded) << loaded.Reason;
    EXPECT_EQ(loaded.State.KnownFiles.size(), 1u);
    EXPECT_EQ(loaded.State.KnownFiles.count(p.site / "kept.txt"), 1u);
}

// A state file copied from another target is not taken as this one's (its
// files would pass for sent): it is set aside, and the first-use rule sends
// today's files.
TEST(EngineRestart, stateCopiedFromAnotherTargetIsSetAsideNotTaken) {
    FtpServer server;
    std::filesystem::create_directories(server.path("a"));
    std::filesystem::create_directories(server.path("b"));
    Restartable p;
    p.site.write("page.html", "p");
    SyncEngine::TPassSettings a = For(server), b = For(server);
    a.RemoteFolder = "/a/";
    b.RemoteFolder = "/b/";
    p.start(a);
    ASSERT_EQ(testsupport::readFile(server.path("a/page.html")), "p");
    p.engine.reset();
    auto stateOf = [&](const SyncEngine::TPassSettings& s) {
        return p.stateDir / SyncState::StateFileName(SyncState::TTarget::FromFields(
                                s.Host, s.User, p.site.path(), s.RemoteFolder));
    };
    std::filesystem::copy_file(stateOf(a), stateOf(b));
    p.start(b);
    const auto lines = p.fe.pane(1);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find(stateOf(b) + " was written for another target (" + server.user() + "@"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], "First search, searching all modified files today");
    EXPECT_EQ(testsupport::readFile(server.path("b/page.html")), "p");
}

// A state file that cannot be read for a moment (no file descriptor left) is
// said, nothing of the pass is searched or saved over it, and the next pass
// reads it: the good state is neither set aside nor replaced.
TEST(EngineRestart, stateReadThatFailsIsSaidAndTheNextPassReadsIt) {
#ifdef _WIN32
    GTEST_SKIP() << "runs the process out of descriptors with setrlimit(), which Windows has not";
#else
    FtpServer server;
    Restartable p;
    p.site.write("a.txt", "a", kOld);
    p.start(For(server));
    std::string stateFile;
    for (const auto& e : std::filesystem::directory_iterator(p.stateDir.path()))
        if (e.path().extension() == ".state")
            stateFile = e.path().string();
    ASSERT_FALSE(stateFile.empty());
    const std::string stored = testsupport::readFile(stateFile);
    p.fe.clear();
    p.engine->RestartChangeDetection(); // the next pass reads the state again
    {
        const testsupport::NoFreeDescriptor busy;
        p.engine->TimerFired();
        ASSERT_TRUE(WaitUntil([&] { return !p.engine->PassActive(); }));
    }
    ASSERT_FALSE(p.fe.reports.empty());
    EXPECT_EQ(p.fe.reports.back().End, TPassEnd::peIncomplete);
    EXPECT_EQ(p.fe.pane(1), std::vector<std::string>{
                                "The state file " + stateFile +
                                " cannot be read (Too many open files); nothing searched, the next "
                                "pass reads it again"});
    EXPECT_EQ(testsupport::readFile(stateFile), stored);
    EXPECT_FALSE(std::filesystem::exists(stateFile + ".bad"));

    p.site.write("b.txt", "b", kOld); // new to the stored state: sent
    p.engine->TimerFired();
    ASSERT_TRUE(WaitUntil([&] { return !p.engine->PassActive(); }));
    const auto lines = p.fe.pane(1);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("First search since ", 0), 0u) << lines[1];
    EXPECT_EQ(testsupport::readFile(server.path("b.txt")), "b");
    EXPECT_FALSE(std::filesystem::exists(server.path("a.txt"))) << "known from the state";
#endif
}

// A state that cannot be written is tried by every pass, said once while it
// fails the same way, and synchronization goes on.
TEST(EngineRestart, stateThatCannotBeWrittenIsSaidOnceAndPassesGoOn) {
    FtpServer server;
    TempDir scratch;
    const std::string notAFolder = scratch.write("state-is-a-file", "x");
    Recorder fe;
    TempDir site{"wendlemoor-site"};
    SyncEngine::TEngineOptions o;
    o.UploadQuiet = std::chrono::milliseconds(0); // no wait for fresh files
    o.StateFolder = notAFolder + "/wendlemoor";
    SyncEngine::TSyncEngine engine(fe, o);
    fe.settings = {{},   server.hostPort(), server.user(), server.password(), site.path(), "/",
                   "*.*"};
    fe.settings.Watch = false; // two timed passes, two failed writes
    site.write("a.txt", "a");
    engine.ToggleRun();
    ASSERT_TRUE(WaitUntil([&] { return !engine.PassActive(); }));
    site.write("b.txt", "b");
    engine.TimerFired();
    ASSERT_TRUE(WaitUntil([&] { return !engine.PassActive(); }));
    EXPECT_EQ(testsupport::readFile(server.path("b.txt")), "b");
    const auto p1 = fe.pane(1);
    const auto said = std::count_if(p1.begin(), p1.end(), [](const std::string& l) {
        return l.find("; synchronization goes on") != std::string::npos;
    });
    EXPECT_EQ(said, 1) << p1.size();
    EXPECT_TRUE(engine.Running());
}

// A state folder another user may change, or a link planted at the lock's
// name: synchronization switches off saying why, and nothing is written
// (the link's target least of all).
TEST(EngineStateFolder, placeOthersMayChangeOrLinkedLock_switchesOffWritingNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "Unix modes and a group others belong to; on Windows the folder's ACL is not "
                    "checked, and Wine shows a Unix link at the lock's name as its target";
#else
    Recorder fe;
    TempDir site{"wendlemoor-site"};
    TempDir scratch;
    const std::string folder = scratch.mkdir("state");
    SyncEngine::TEngineOptions o;
    o.StateFolder = folder;
    fe.settings = {{}, "127.0.0.1:1", "u", "p", site.path(), "/", "*.*"};
    const std::string victim = scratch.write("victim.txt", "precious");
    const std::string lockName = SyncState::StateFileName(SyncState::TTarget::FromFields(
                                     "127.0.0.1:1", "u", site.path(), "/")) +
                                 ".lock";
    const struct {
        const char* what;
        mode_t mode;
        bool link;
        std::string says;
    } cases[] = {
        {"mode 1777", 01777, false,
         "The state folder " + folder + " may be written by other users"},
        {"mode 0770, a shared group", 0770, false,
         "The state folder " + folder + " may be written by the group"},
        {"a linked lock", 0700, true,
         "Cannot lock " + folder + "/" + lockName + ": it is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::chmod(folder.c_str(), c.mode);
        // A group others belong to: nogroup, which only root can give.
        if ((c.mode & S_IWGRP) && ::chown(folder.c_str(), uid_t(-1), 65534) != 0)
            continue;
        if (c.link)
            std::filesystem::create_symlink(victim, folder + "/" + lockName);
        fe.clear();
        SyncEngine::TSyncEngine engine(fe, o);
        EXPECT_THROW(engine.ToggleRun(), std::runtime_error);
        EXPECT_FALSE(engine.Running());
        EXPECT_FALSE(engine.PassActive());
        EXPECT_EQ(fe.count("Synchronization switched off: " + c.says), 1) << fe.pane(1).back();
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder))
            ++files;
        EXPECT_EQ(files, c.link ? 1u : 0u) << "nothing written";
        EXPECT_EQ(testsupport::readFile(victim), "precious");
    }
#endif
}

// The first pass of a target without a state, by FirstPass: compare sends
// what the server lacks, holds in another size or holds older than the
// local file (or, with PreserveTimes, at another time), and gives the
// copies the files' times; all sends every file; today (the default) says
// how to get the others.
TEST(EngineFirstPass, compareSendsWhatTheServerLacksAllSendsEverything) {
    struct Case {
        SyncEngine::TFirstPass rule;
        bool preserveTimes;
        std::string firstLine;
        std::set<std::string> sent;
    };
    const std::vector<Case> cases = {
        {SyncEngine::TFirstPass::fpCompare, false, kFirstCompare,
         {"missing.txt", "sub/resized.txt", "stale.txt"}},
        {SyncEngine::TFirstPass::fpCompare, true, kFirstCompare,
         {"missing.txt", "sub/resized.txt", "retimed.txt", "stale.txt"}},
        {SyncEngine::TFirstPass::fpAll, false, "First search, sending every file (FirstPass=all)",
         {"missing.txt", "sub/resized.txt", "retimed.txt", "same.txt", "stale.txt"}},
        {SyncEngine::TFirstPass::fpToday, false,
         "First search, searching all modified files today", {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.firstLine + (k.preserveTimes ? " with times" : ""));
        FtpServer server; // lists by MLSD, with UTC times, and takes MFMT
        Rig rig;
        rig.target(server, "/www/");
        rig.fe.settings.FirstPass = k.rule;
        rig.fe.settings.PreserveTimes = k.preserveTimes;
        const auto old = kOld;
        for (const char* f : {"same.txt", "retimed.txt", "missing.txt", "sub/resized.txt",
                              "stale.txt"})
            rig.site.write(f, std::string("content of ") + f, old);
        // The server's copies: same, same size but newer, shorter, none, and
        // same size but older than the local file.
        std::filesystem::create_directories(server.path("www/sub"));
        std::ofstream(server.path("www/same.txt")) << "content of same.txt";
        std::ofstream(server.path("www/retimed.txt")) << "content of retimed.txt";
        std::ofstream(server.path("www/sub/resized.txt")) << "short";
        std::ofstream(server.path("www/stale.txt")) << "content of stale.txt";
        const auto localTime = std::filesystem::last_write_time(rig.site / "same.txt");
        for (const char* f : {"www/same.txt", "www/sub/resized.txt"})
            std::filesystem::last_write_time(server.path(f), localTime);
        std::filesystem::last_write_time(server.path("www/stale.txt"),
                                         localTime - std::chrono::hours(1));
        rig.engine->StopAfterPass = true;
        rig.engine->ToggleRun();
        ASSERT_TRUE(rig.idle());
        const auto p1 = rig.fe.pane(1);
        ASSERT_FALSE(p1.empty());
        EXPECT_EQ(p1.front(), k.firstLine) << testing::PrintToString(p1);
        std::set<std::string> sent;
        for (const auto& c : server.commands())
            if (c.rfind("RNTO /www/", 0) == 0)
                sent.insert(c.substr(10));
        EXPECT_EQ(sent, k.sent) << testing::PrintToString(p1);
        for (const auto& f : k.sent)
            EXPECT_EQ(testsupport::readFile(server.path("www/" + f)), "content of " + f);
        if (k.preserveTimes) {
            for (const auto& f : k.sent) {
                struct stat local {}, remote {};
                ::stat((rig.site / f).c_str(), &local);
                ::stat(server.path("www/" + f).c_str(), &remote);
                EXPECT_EQ(remote.st_mtime, local.st_mtime) << f;
            }
        }
        if (k.rule == SyncEngine::TFirstPass::fpToday) {
            EXPECT_EQ(p1.at(1).rfind("Older files are not sent now: FirstPass=all", 0), 0u) << p1[1];
        }
    }
}

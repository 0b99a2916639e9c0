// A pass that compares with the server's files: listings that never end or
// name what no folder holds, a server that lists its own zone's times, and
// one whose times come from MDTM.
#include "engine/RemoteTree.h"
#include "engine/SyncEngine.h"
#include "engine_fixture.h"
#include "tests/support/FtpServer.h"
#include "tests/support/InetdFtpServer.h"
#include "tests/support/PackagedFtpServer.h"
#include "tests/support/ScriptedFtpPeer.h"
#include "tests/support/TempDir.h"
#include "tests/support/VsftpdServer.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

using namespace std::chrono_literals;
using enginetest::Recorder;
using enginetest::WaitUntil;
using SyncEngine::TPassEnd;
using testsupport::ScriptedFtpPeer;
using testsupport::TempDir;

namespace {

// Runs one whole engine pass against a scripted or real FTP server and checks which local files it
// decides to send. A test sets up what the server lists, fills a temporary site folder with files
// of the same or other size and time, runs the pass through Rig, and then reads the lines the
// Recorder kept, the commands the server saw and the files it holds. Local files are stamped kOld,
// 72 hours back, so being changed today is no reason for sending them. kOld is cut to whole
// seconds because the listed times carry no fractions, and a fraction left in would make equal
// times differ.
const auto kOld = std::chrono::time_point_cast<std::chrono::seconds>(
    std::chrono::system_clock::now() - std::chrono::hours(72));
// The scripted peers that list by MLSD answer FEAT with this. It offers the type, size and modify
// facts, so a test may leave modify out of its listing and still be read by MLSD.
const char* const kFeatures = "211-Features:\r\n MLST type*;size*;modify*;\r\n MFMT\r\n MDTM\r\n"
                              "211 End\r\n";

// Formats seconds since the epoch as the YYYYMMDDHHMMSS of a modify fact: 0 gives 19700101000000.
// gmtime_r keeps this machine's own zone out of it, so a server's zone is imitated just by adding
// its offset to utc first.
std::string mlsdTime(std::int64_t utc) {
    const time_t t = time_t(utc);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char out[32];
    strftime(out, sizeof out, "%Y%m%d%H%M%S", &tm);
    return out;
}

std::int64_t seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The engine is declared last and so destroyed first, while the Recorder it reports to and both
// temporary folders still exist.
struct Rig {
    Recorder fe;
    TempDir site{"wendlemoor-site"};
    TempDir stateDir{"wendlemoor-state"};
    std::unique_ptr<SyncEngine::TSyncEngine> engine;

    // The default login serves the scripted peers; the real servers pass their own. Each Rig has a
    // fresh state folder, so its target has no stored state and the FirstPass rule decides what
    // the pass does.
    explicit Rig(const std::string& hostPort, const std::string& user = "u",
                 const std::string& password = "p") {
        SyncEngine::TEngineOptions o;
        o.UploadQuiet = 0ms;
        o.FtpTimeout = 5;
        o.StateFolder = stateDir.path();
        engine = std::make_unique<SyncEngine::TSyncEngine>(fe, o);
        // Filled by position: host, user, password, local folder, remote folder and mask follow
        // the first, empty member.
        fe.settings = {{}, hostPort, user, password, site.path(), "/www/", "*.*"};
        // With watching on, a file written by the test could start a pass of its own beside the
        // one being measured.
        fe.settings.Watch = false;
        fe.settings.FirstPass = SyncEngine::TFirstPass::fpCompare;
    }
    // StopAfterPass is set before the start, so the engine does not go on to a second pass.
    // WaitUntil pumps the Qt event loop while it waits, for at most 20 seconds. A failed ASSERT
    // here leaves only this method; the calling test runs on.
    void onePass() {
        engine->StopAfterPass = true;
        engine->ToggleRun();
        ASSERT_TRUE(WaitUntil([this] { return !engine->PassActive(); }));
    }
    // Matches the start of a line in pane 1, so a check can leave out the changing end of a
    // message.
    bool said(const std::string& prefix) const { return fe.count(prefix) > 0; }
};

// A tree that never ends, and names that climb out, hold a "/" or control
// bytes: the listing ends with a line, and nothing outside the remote
// folder is ever asked for.
TEST(EngineCompare, hostileListingsEndWithALineAndNeverLeaveTheRemoteFolder) {
    {
        SCOPED_TRACE("every folder lists a folder x");
        ScriptedFtpPeer peer;
        peer.always("FEAT", {.reply = kFeatures});
        // The answer ignores the folder asked for, so /www/x lists another x, and so on without
        // end.
        peer.listings([](const std::string&, const std::string&) {
            return std::string("type=dir; x\r\ntype=file;size=1; f\r\n");
        });
        Rig rig(peer.hostPort());
        rig.site.write("f", "1", kOld);
        rig.onePass();
        EXPECT_EQ(peer.count("MLSD"), 65) << "the remote folder and 64 below it";
        // A listing that was cut short must not be taken as proof that the server lacks a file.
        EXPECT_EQ(peer.count("STOR"), 0);
        EXPECT_TRUE(rig.said("The server's files could not be listed (folders nested more than "
                             "64 deep under /www/, as in a loop), nothing sent"))
            << testing::PrintToString(rig.fe.pane(1));
        ASSERT_FALSE(rig.fe.reports.empty());
        EXPECT_EQ(rig.fe.reports.back().End, TPassEnd::peIncomplete);
    }
    {
        SCOPED_TRACE("names that climb out");
        ScriptedFtpPeer peer;
        peer.always("FEAT", {.reply = kFeatures});
        // The folder arrives without a trailing slash, as "/www/ok". Only that one has a listing
        // of its own; any other gets the hostile names.
        peer.listings([](const std::string&, const std::string& folder) {
            if (folder == "/www/ok")
                return std::string("type=file;size=1; f.txt\r\n");
            // Four of these names cannot be used, yet the pass is expected to report three, so one
            // is passed over without being counted. The folder ok comes last, which shows that
            // reading goes on after the bad names.
            return std::string("type=dir; ..\r\ntype=dir; ../../etc\r\ntype=dir; a/b\r\n"
                               "type=file;size=3; bad\x1b[2Jname\r\ntype=dir; ok\r\n");
        });
        Rig rig(peer.hostPort());
        rig.site.write("ok/f.txt", "1", kOld);
        rig.onePass();
        // Looks through every command and not just MLSD, since a bad name could also travel in a
        // CWD, a STOR or another command.
        for (const auto& c : peer.commands()) {
            EXPECT_EQ(c.find(".."), std::string::npos) << c;
            EXPECT_EQ(c.find("etc"), std::string::npos) << c;
            EXPECT_EQ(c.find("a/b"), std::string::npos) << c;
        }
        // One for the remote folder and one for ok.
        EXPECT_EQ(peer.count("MLSD"), 2);
        EXPECT_TRUE(rig.said("The server listed 3 names that no file can have")) <<
            testing::PrintToString(rig.fe.pane(1));
        // The remote folder itself counts as a folder, hence 2.
        EXPECT_TRUE(rig.said("The server holds 1 files in 2 folders under /www/"));
        EXPECT_EQ(peer.count("STOR"), 0) << "ok/f.txt is there in its size";
    }
}

// A folder of more entries than the bound ends the comparison with a line.
TEST(EngineCompare, aTreePastItsEntryBoundEndsWithALine) {
    ScriptedFtpPeer peer;
    peer.always("FEAT", {.reply = kFeatures});
    peer.listings([](const std::string&, const std::string&) {
        std::string out;
        // Eleven entries, one more than the bound of 10 set below.
        for (int i = 0; i < 11; ++i)
            out += "type=file;size=1; f" + std::to_string(i) + "\r\n";
        return out;
    });
    Rig rig(peer.hostPort());
    // The bound is an engine option, so the Rig's engine is replaced before it has run. The
    // Recorder and the state folder stay the same.
    SyncEngine::TEngineOptions o;
    o.StateFolder = rig.stateDir.path();
    o.RemoteLimits.MaxEntries = 10;
    rig.engine = std::make_unique<SyncEngine::TSyncEngine>(rig.fe, o);
    rig.site.write("f0", "1", kOld);
    rig.onePass();
    EXPECT_TRUE(rig.said("The server's files could not be listed (more than 10 entries under "
                         "/www/), nothing sent"))
        << testing::PrintToString(rig.fe.pane(1));
    EXPECT_EQ(peer.count("STOR"), 0);
}

// A server that lists in the Windows "dir" form and has neither MLSD nor
// MDTM: its files are read, and compared by size, which is said.
TEST(EngineCompare, aWindowsStyleListingIsReadAndComparedBySize) {
    ScriptedFtpPeer peer;
    // Neither MLST nor MDTM is offered, which leaves the engine to LIST and to sizes.
    peer.always("FEAT", {.reply = "211-Features:\r\n SIZE\r\n211 End\r\n"});
    peer.listings([](const std::string&, const std::string& folder) {
        if (folder == "/www/sub dir") // listed from inside it, by CWD
            return std::string("01-05-27  01:07PM                    5 deep.txt\r\n");
        // Both names with a space must be read whole, up to the end of the line.
        return std::string("01-05-27  01:07PM       <DIR>          sub dir\r\n"
                           "01-05-27  01:07PM                    3 a b.txt\r\n"
                           "01-05-27  01:07PM                    9 other.txt\r\n");
    });
    Rig rig(peer.hostPort());
    // The sizes decide: "abc" is the 3 bytes listed and "12345" the 5 of deep.txt, while
    // "different size" has 14 bytes against the 9 listed for other.txt.
    rig.site.write("a b.txt", "abc", kOld);
    rig.site.write("other.txt", "different size", kOld);
    rig.site.write("sub dir/deep.txt", "12345", kOld);
    rig.onePass();
    const auto p1 = rig.fe.pane(1);
    EXPECT_TRUE(rig.said("The server holds 3 files in 2 folders under /www/"))
        << testing::PrintToString(p1);
    EXPECT_TRUE(rig.said("The server gives no times to the second")) << testing::PrintToString(p1);
    std::set<std::string> changed;
    for (const auto& line : p1)
        if (line.rfind("changed : ", 0) == 0)
            changed.insert(line.substr(10));
    EXPECT_EQ(changed, std::set<std::string>{"other.txt"});
}

// MLSD in the server's zone, two hours ahead: measured from the file stored
// to find it, and taken off. Without that, a.txt (the same time there)
// would be sent, and b.txt (older there) would not.
TEST(EngineCompare, aServerListingItsOwnZoneIsMeasuredAndCorrected) {
    ScriptedFtpPeer peer;
    peer.always("FEAT", {.reply = kFeatures});
    const std::int64_t old = seconds(kOld);
    const std::int64_t zone = 2 * 3600;
    // With the 2 hours taken off, a.txt is listed at exactly the local time and b.txt one hour
    // before it. Both have the local size of 3, so the time alone tells them apart.
    peer.listings([&peer, old, zone](const std::string&, const std::string& folder) {
        std::string out = "type=file;size=3;modify=" + mlsdTime(old + zone) + "; a.txt\r\n" +
                          "type=file;size=3;modify=" + mlsdTime(old + zone - 3600) + "; b.txt\r\n";
        const std::string probe = folder + "/" + SyncEngine::kClockProbeName;
        // The probe is listed only while the peer holds it, stamped with the present time plus the
        // zone. Set against the real time, that shows a shift of 2 hours.
        if (peer.files().count(probe))
            out += "type=file;size=0;modify=" +
                   mlsdTime(seconds(std::chrono::system_clock::now()) + zone) + "; " +
                   SyncEngine::kClockProbeName + "\r\n";
        return out;
    });
    Rig rig(peer.hostPort());
    rig.fe.settings.PreserveTimes = true;
    rig.site.write("a.txt", "abc", kOld);
    rig.site.write("b.txt", "abc", kOld);
    rig.onePass();
    std::set<std::string> stored;
    for (const auto& s : peer.stored())
        stored.insert(s.name);
    // An upload may reach the peer under its temporary name or its final one, so both are looked
    // for.
    EXPECT_FALSE(stored.count("/www/.a.txt.wendlemoor-part") || stored.count("/www/a.txt"))
        << testing::PrintToString(rig.fe.pane(1));
    EXPECT_TRUE(stored.count("/www/.b.txt.wendlemoor-part") || stored.count("/www/b.txt"))
        << testing::PrintToString(stored);
    EXPECT_TRUE(rig.said("The server lists its times 2 h ahead of UTC; compared as corrected"))
        << testing::PrintToString(rig.fe.pane(1));
    EXPECT_EQ(peer.files().count(std::string("/www/") + SyncEngine::kClockProbeName), 0u)
        << "the probe is removed";
}

// pyftpdlib listing in Kathmandu's time (5 h 45 min ahead): a copy given the
// local file's time is not sent again, one older there is.
TEST(EngineCompare, pyftpdlibWithLocalTimesIsCorrectedToTheQuarterHour) {
    testsupport::FtpServer::Options o;
    o.localTimes = "Asia/Kathmandu";
    testsupport::FtpServer server(o);
    Rig rig(server.hostPort(), server.user(), server.password());
    rig.fe.settings.PreserveTimes = true;
    std::filesystem::create_directories(server.path("www"));
    // Both sides get the same content, so only the times can make a difference.
    for (const char* f : {"same.txt", "stale.txt"}) {
        rig.site.write(f, std::string("content of ") + f, kOld);
        std::ofstream(server.path(std::string("www/") + f)) << "content of " << f;
    }
    // The stamp comes after the stream above has closed, as writing would set the time anew. It is
    // read back from the local file because the filesystem's clock type is not that of kOld.
    std::filesystem::last_write_time(server.path("www/same.txt"),
                                     std::filesystem::last_write_time(rig.site / "same.txt"));
    // One hour older is less than the zone's shift: uncorrected, this copy would be listed 4 h 45
    // min newer than the local file and be taken as up to date.
    std::filesystem::last_write_time(server.path("www/stale.txt"),
                                     std::filesystem::last_write_time(rig.site / "stale.txt") -
                                         std::chrono::hours(1));
    rig.onePass();
    EXPECT_TRUE(
        rig.said("The server lists its times 5 h 45 min ahead of UTC; compared as corrected"))
        << testing::PrintToString(rig.fe.pane(1));
    std::set<std::string> changed;
    for (const auto& line : rig.fe.pane(1))
        if (line.rfind("changed : ", 0) == 0)
            changed.insert(line.substr(10));
    EXPECT_EQ(changed, std::set<std::string>{"stale.txt"}) << testing::PrintToString(rig.fe.pane(1));
    EXPECT_FALSE(std::filesystem::exists(server.path(std::string("www/") +
                                                     SyncEngine::kClockProbeName)));
}

// One real server of each kind the suite starts: where to log in, the
// remote folder, and a file under it on this machine's disk.
struct RealServer {
    std::string name, host, user, password, remote;
    // Turns a name relative to the remote folder into its path on this machine, so tests can
    // prepare and check the server's files without FTP.
    std::function<std::string(const std::string&)> path;
    // Keeps the server object alive as long as the entry, whatever its type; the shared pointer
    // still destroys it as the type it was made with.
    std::shared_ptr<void> keep;
};

// Starts the servers and returns them running. pyftpdlib is always among them; the others join
// only if their Unavailable() gives no reason against it, so the list's length depends on the
// machine.
std::vector<RealServer> realServers() {
    std::vector<RealServer> out;
    {
        auto s = std::make_shared<testsupport::FtpServer>();
        std::filesystem::create_directories(s->path("www"));
        out.push_back({"pyftpdlib", s->hostPort(), s->user(), s->password(), "/www/",
                       [s](const std::string& r) { return s->path("www/" + r); }, s});
    }
    if (testsupport::VsftpdServer::Unavailable().empty()) {
        auto s = std::make_shared<testsupport::VsftpdServer>("", "");
        out.push_back({"vsftpd", s->hostPort(), "", "", "/www/",
                       [s](const std::string& r) { return s->path("www/" + r); }, s});
    }
    using testsupport::PackagedFtpServer;
    for (auto kind : {PackagedFtpServer::ProFtpd, PackagedFtpServer::PureFtpd}) {
        if (!PackagedFtpServer::Unavailable(kind).empty())
            continue;
        auto s = std::make_shared<PackagedFtpServer>(kind);
        s->mkdir("www");
        out.push_back({PackagedFtpServer::Name(kind), s->hostPort(), s->user(), s->password(),
                       "/www/", [s](const std::string& r) { return s->path("www/" + r); }, s});
    }
    // netkit's ftpd lists through /bin/ls inside the anonymous login's
    // chroot, which the fixture's has not: its listings are empty here.
    using testsupport::InetdFtpServer;
    if (InetdFtpServer::Unavailable(InetdFtpServer::Inetutils).empty()) {
        auto s = std::make_shared<InetdFtpServer>(InetdFtpServer::Inetutils);
        // The remote folder here is the fixture's own and not /www/, so tests must use the entry's
        // remote and path members.
        out.push_back({InetdFtpServer::Name(InetdFtpServer::Inetutils), s->hostPort(), "", "",
                       s->folder() + "/", [s](const std::string& r) { return s->path(r); }, s});
    }
    return out;
}

// The names of the "changed" lines, with "/" (the pane uses the platform's
// separator).
std::set<std::string> changedIn(const std::vector<std::string>& pane) {
    std::set<std::string> out;
    for (const auto& line : pane)
        if (line.rfind("changed : ", 0) == 0) {
            std::string name = line.substr(10);
            // On Windows "sub dir\deep file.txt" becomes "sub dir/deep file.txt", so one expected
            // set serves every platform.
            std::replace(name.begin(), name.end(), '\\', '/');
            out.insert(name);
        }
    return out;
}

// On every server: what it lacks, holds in another size or holds older goes
// (vsftpd: times by MDTM, .htaccess seen through LIST -a); a second compare
// right after sends nothing, and no probe is left behind.
TEST(EngineCompare, onEveryServerOnlyWhatIsMissingResizedOrOlderThereIsSent) {
    // The returned vector lives until the loop ends, so all the servers stay up throughout.
    for (const RealServer& s : realServers()) {
        SCOPED_TRACE(s.name);
        Rig rig(s.host, s.user, s.password);
        rig.fe.settings.RemoteFolder = s.remote;
        rig.fe.settings.DotFiles = true;
        for (const char* f : {"same.txt", "stale.txt", ".htaccess", "resized.txt",
                              "sub dir/deep file.txt"})
            rig.site.write(f, std::string("content of ") + f, kOld);
        // These copies are written now and are therefore newer than the local files, which is no
        // reason to send them. stale.txt is set back below.
        for (const char* f : {"same.txt", "stale.txt", ".htaccess"})
            std::ofstream(s.path(f)) << "content of " << f;
        // 5 bytes against the 22 of the local "content of resized.txt".
        std::ofstream(s.path("resized.txt")) << "short";
        std::filesystem::last_write_time(s.path("stale.txt"),
                                         std::filesystem::last_write_time(rig.site / "stale.txt") -
                                             std::chrono::hours(1));
        // "sub dir" does not exist on the server and has to be made before its file can be stored.
        rig.fe.settings.CreateFolders = true;
        rig.onePass();
        const auto p1 = rig.fe.pane(1);
        EXPECT_FALSE(rig.said("The server gives no times")) << testing::PrintToString(p1);
        // Counted before anything is sent: the three equal-sized files and resized.txt, with the
        // remote folder as the only folder.
        EXPECT_TRUE(rig.said("The server holds 4 files in 1 folders under " + s.remote))
            << testing::PrintToString(p1);
        EXPECT_EQ(changedIn(p1),
                  (std::set<std::string>{"stale.txt", "resized.txt", "sub dir/deep file.txt"}))
            << testing::PrintToString(p1);
        EXPECT_EQ(testsupport::readFile(s.path("sub dir/deep file.txt")),
                  "content of sub dir/deep file.txt");

        SyncEngine::TEngineOptions o;
        o.UploadQuiet = 0ms;
        o.FtpTimeout = 5;
        o.StateFolder = rig.stateDir.path();
        // The first pass left a state in this folder, so FirstPass, which is for targets without
        // one, would no longer ask for a comparison; this option does.
        o.CompareFirstPass = true;
        rig.engine = std::make_unique<SyncEngine::TSyncEngine>(rig.fe, o);
        // Cleared after the old engine is gone, so that no line of the first pass is counted for
        // the second.
        rig.fe.clear();
        rig.onePass();
        // Without this check, the empty set expected next would also be met by a pass that
        // compared nothing.
        EXPECT_TRUE(rig.said("Comparing with the server's files"))
            << testing::PrintToString(rig.fe.pane(1));
        EXPECT_EQ(changedIn(rig.fe.pane(1)), std::set<std::string>{})
            << testing::PrintToString(rig.fe.pane(1));
        EXPECT_FALSE(std::filesystem::exists(s.path(SyncEngine::kClockProbeName)));
    }
}

} // namespace

int main(int argc, char** argv) {
    // Must exist before the tests run, as WaitUntil processes events through it.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

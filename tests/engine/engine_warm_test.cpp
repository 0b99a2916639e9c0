// The warm connection: while synchronization is on, one control connection
// of the last pass stays open for the next (kept alive, closed after the idle
// limit), and one the server has closed is replaced without an error. The
// intervals are injected short; the servers are real or scripted.

#include "engine/SyncEngine.h"
#include "engine_fixture.h"

#include "tests/support/FtpServer.h"
#include "tests/support/ScriptedFtpPeer.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace std::chrono_literals;
using enginetest::Recorder;
using enginetest::WaitUntil;
using testsupport::FtpServer;
using testsupport::ScriptedFtpPeer;
using testsupport::TempDir;

namespace {

const auto kOld = std::chrono::system_clock::now() - std::chrono::hours(72);

struct Rig {
    Recorder fe;
    TempDir site{"wendlemoor-site"};
    TempDir stateDir{"wendlemoor-state"};
    std::unique_ptr<SyncEngine::TSyncEngine> engine;

    explicit Rig(std::chrono::milliseconds holdFor) {
        SyncEngine::TEngineOptions o;
        o.FtpTimeout = 5;
        o.StateFolder = stateDir.path();
        o.KeepAliveEvery = 100ms;
        o.HoldFor = holdFor;
        engine = std::make_unique<SyncEngine::TSyncEngine>(fe, o);
        // Field by field: GCC 12 at -O3 takes the aggregate's empty base for
        // an uninitialised string.
        fe.settings = {};
        fe.settings.Host = "127.0.0.1:1";
        fe.settings.User = "u";
        fe.settings.Password = "p";
        fe.settings.LocalFolder = site.path();
        fe.settings.RemoteFolder = "/";
        fe.settings.Mask = "*.*";
        fe.settings.Watch = false;
    }
    void pass() {
        if (!engine->Running()) {
            engine->StopAfterPass = false;
            engine->ToggleRun();
        } else {
            engine->TimerFired();
        }
        ASSERT_TRUE(WaitUntil([this] { return !engine->PassActive(); }));
    }
    std::vector<std::string> paneOneSince(std::size_t from) const {
        const auto all = fe.pane(1);
        return {all.begin() + std::min(from, all.size()), all.end()};
    }
};

int openSessions(const FtpServer& s) {
    return s.count("FTP session opened") - s.count("FTP session closed");
}

} // namespace

TEST(EngineWarm, oneConnectionWaitsBetweenPasses_theNextPassTakesItOver_noneAfterTheIdleLimit) {
    FtpServer server;
    Rig rig(30s); // nothing ends the held connection while the test looks
    rig.fe.settings.Host = server.hostPort();
    rig.fe.settings.User = server.user();
    rig.fe.settings.Password = server.password();
    rig.fe.settings.Connections = 3;
    rig.pass(); // the first pass of a target sends nothing older than today
    for (int i = 0; i < 6; ++i)
        rig.site.write("f" + std::to_string(i) + ".txt", "file " + std::to_string(i), kOld);
    rig.pass();
    ASSERT_EQ(server.count("<- STOR "), 6);
    // Of the three connections one stays.
    ASSERT_TRUE(WaitUntil([&] { return openSessions(server) == 1; }, 10s)) << server.log();
    const int logins = server.count("<- USER ");
    EXPECT_EQ(logins, 3);

    rig.site.write("g.txt", "one more", kOld);
    const auto lines = rig.fe.pane(1).size();
    rig.engine->Options.HoldFor = 300ms; // for what this pass holds
    rig.pass();
    EXPECT_EQ(server.count("<- USER "), logins) << "the held connection was taken over";
    EXPECT_EQ(testsupport::readFile(server.path("g.txt")), "one more");
    EXPECT_EQ(rig.paneOneSince(lines).back(), "Sent 1 file");

    // Without work it goes after the idle limit, with QUIT.
    ASSERT_TRUE(WaitUntil([&] { return openSessions(server) == 0; }, 10s)) << server.log();
    EXPECT_GE(server.count("<- QUIT"), 3);
    EXPECT_GE(server.count("<- NOOP"), 1);
    rig.engine->ToggleRun();
}

TEST(EngineWarm, switchingOffEndsTheHeldConnection) {
    FtpServer server;
    Rig rig(60s);
    rig.fe.settings.Host = server.hostPort();
    rig.fe.settings.User = server.user();
    rig.fe.settings.Password = server.password();
    rig.pass();
    rig.site.write("a.txt", "a", kOld);
    rig.pass();
    ASSERT_TRUE(WaitUntil([&] { return server.count("<- STOR ") == 1; }));
    EXPECT_EQ(openSessions(server), 1);
    rig.engine->ToggleRun();
    EXPECT_TRUE(WaitUntil([&] { return openSessions(server) == 0; }, 10s)) << server.log();
    EXPECT_EQ(server.count("<- QUIT"), 1);
}

// The server closes the held connection (its idle limit, a restart): the
// next pass connects anew and says nothing of it in pane 1.
TEST(EngineWarm, heldConnectionClosedByTheServerIsReplacedSilently) {
    for (const char* how : {"closed", "421"}) {
        SCOPED_TRACE(how);
        ScriptedFtpPeer peer;
        peer.on("NOOP", std::string(how) == "closed"
                            ? ScriptedFtpPeer::Action{.close = true}
                            : ScriptedFtpPeer::Action{.reply = "421 Timeout.\r\n", .hangUp = true});
        Rig rig(60s);
        rig.fe.settings.Host = peer.hostPort();
        rig.pass();
        rig.site.write("a.txt", "a", kOld);
        rig.pass();
        ASSERT_EQ(peer.stored().size(), 1u);
        ASSERT_TRUE(WaitUntil([&] { return peer.connectionsEnded() == 1; }, 10s));
        rig.site.write("b.txt", "b", kOld);
        const auto lines = rig.fe.pane(1).size();
        rig.pass();
        EXPECT_EQ(peer.connections(), 2);
        ASSERT_EQ(peer.stored().size(), 2u);
        EXPECT_EQ(peer.stored()[1].bytes, "b");
        EXPECT_EQ(rig.paneOneSince(lines),
                  (std::vector<std::string>{"changed : b.txt", "Sending 1 file", "Sent 1 file"}));
        rig.engine->ToggleRun();
    }
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

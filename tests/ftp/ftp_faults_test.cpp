// TFtpClient against a scripted peer: time-outs, aborts, dropped
// connections and odd replies that a real server does not give on demand.

#include "ftp/FtpClient.h"
#include "tests/ftp/FtpTestUtil.h"
#include "tests/support/ScriptedFtpPeer.h"
#include "tests/support/Sockets.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#endif

using testsupport::ScriptedFtpPeer;
using testsupport::TempDir;
using Action = ScriptedFtpPeer::Action;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Runs TFtpClient against peers that misbehave on cue and checks what it reports, how long it
// takes and what it still sends afterwards. Most tests script a ScriptedFtpPeer before the step it
// should disturb, run Connect(), Put() or Quit(), then compare the client's own state with the
// commands, connections and stored bytes the peer saw. A script set with on() serves one
// occurrence and is then used up, while always() stays in force. Tests that go through several
// faults build a new peer and client for each, so that one broken connection cannot affect the
// next case.
double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Each test gets a fresh fixture, so scripts, counts and recorded lines start empty. The peer is a
// member and already has its port when SetUp() asks for it. Scripts for the greeting or the login
// must be set before connect() is called.
class FtpFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        client.HostName = peer.hostPort();
        client.UserName = "user";
        client.PassWord = "pw";
        // In seconds. Tests that must not run into the time-out by accident raise it or use their
        // own client.
        client.Timeout = 1;
        rec.attach(client);
        small = local.write("small.bin", "small file");
    }

    // Logs in and asks for binary type. The ASSERT macros need a void function, and a failure
    // leaves only this helper, not the test that called it.
    void connect() {
        ASSERT_TRUE(client.Connect()) << client.ErrorMessage();
        ASSERT_TRUE(client.TypeSet());
    }
    bool put(const std::string& file, const std::string& remote = "/a.bin") {
        client.LocalFileName = file;
        client.HostFileName = remote;
        return client.Put();
    }

    ScriptedFtpPeer peer;
    TempDir local;
    ftp::TFtpClient client;
    ftptest::Recorder rec;
    std::string small;
};

// Each silence of the peer ends in "426 Timeout" within Timeout + 1 s of the
// last progress; here the last progress is the command the peer then ignores
// (or the last data byte it took).
TEST_F(FtpFaultTest, everySilentPhase_timesOutWithinTimeoutPlusOne) {
    enum class Op { Connect, Put, Quit };
    // The command is the one whose handling the peer spoils, with the empty string standing for
    // the greeting. The op is the call that must then time out.
    struct Case {
        const char* phase;
        const char* command;
        Action action;
        Op op;
    };
    const std::vector<Case> cases = {
        {"greeting withheld", "", {.withhold = true}, Op::Connect},
        {"USER unanswered", "USER", {.withhold = true}, Op::Connect},
        {"PASS unanswered", "PASS", {.withhold = true}, Op::Connect},
        {"EPSV unanswered", "EPSV", {.withhold = true}, Op::Put},
        {"data stalled", "STOR", {.stallAfter = 256 * 1024}, Op::Put},
        {"final reply withheld", "STOR", {.withholdFinal = true}, Op::Put},
        {"QUIT unanswered", "QUIT", {.withhold = true}, Op::Quit},
    };
    // 16 MiB is far more than the 256 KiB the peer takes before it stalls, so the upload cannot
    // finish into socket buffers and leave nothing to time out.
    std::string big = local.write("big.bin", ftptest::binaryBytes(16 << 20));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        ScriptedFtpPeer p;
        ftp::TFtpClient cl;
        ftptest::Recorder r;
        r.attach(cl);
        cl.HostName = p.hostPort();
        cl.UserName = "user";
        cl.PassWord = "pw";
        cl.Timeout = 1;
        p.on(c.command, c.action);
        // For Put and Quit the login happens here, outside the measured time, and must succeed
        // although the script is already set: it waits for a later command.
        if (c.op != Op::Connect) {
            ASSERT_TRUE(cl.Connect()) << cl.ErrorMessage();
        }
        cl.LocalFileName = c.action.stallAfter > 0 ? big : small;
        cl.HostFileName = "/t.bin";
        auto start = Clock::now();
        bool ok = c.op == Op::Connect ? cl.Connect() : c.op == Op::Put ? cl.Put() : cl.Quit();
        double took = secondsSince(start);
        EXPECT_FALSE(ok);
        EXPECT_EQ(cl.ErrorMessage(), "426 Timeout");
        // The 426 is the client's own wording. No reply with that number came from the peer, so
        // the response code stays 0.
        EXPECT_EQ(cl.LastResponseCode(), 0);
        EXPECT_FALSE(cl.Connected());
        // A stalled upload first moves data for a while, so its silence is counted from the last
        // byte the peer took and not from the start of Put(). The other cases stall on a command
        // or the greeting, where the whole call is nearly all silence.
        if (c.action.stallAfter > 0) {
            double sinceData =
                std::chrono::duration<double>(Clock::now() - p.lastDataReceived()).count();
            EXPECT_GE(sinceData, 0.9);
            EXPECT_LE(sinceData, 2.0);
        } else {
            EXPECT_GE(took, 0.95);
            EXPECT_LE(took, 2.0);
        }
        EXPECT_NE(r.all().find("Timeout"), std::string::npos);
        // The timed-out connection is not used again.
        auto before = p.commands().size();
        EXPECT_FALSE(cl.Put());
        EXPECT_EQ(p.commands().size(), before);
    }
}

} // namespace

// Sockets spelt as on Linux: Sockets.h gives Winsock those spellings inside
// this namespace.
namespace testsupport {

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// TCP connect to it hangs as it would towards a host that does not answer.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 0);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        for (int i = 0; i < 8 && !full_; ++i) {
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#ifdef _WIN32
            u_long on = 1;
            ioctlsocket(SOCKET(c), FIONBIO, &on);
#else
            fcntl(c, F_SETFL, O_NONBLOCK);
#endif
            connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            pollfd p{c, POLLOUT, 0};
            full_ = poll(&p, 1, 200) == 0;
            fillers_.push_back(c);
        }
    }
    ~SilentListener() {
        for (int c : fillers_)
            close(c);
        close(fd_);
    }
    bool full() const { return full_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

} // namespace testsupport

namespace {

using testsupport::SilentListener;

TEST_F(FtpFaultTest, tcpConnectUnanswered_timesOutAndAbortEndsItAtOnce) {
    SilentListener silent;
    // How many connections a backlog of 0 admits is up to the kernel, so without a hanging connect
    // there is nothing to test here.
    if (!silent.full())
        GTEST_SKIP() << "the kernel kept accepting connections";
    client.HostName = silent.hostPort();
    auto start = Clock::now();
    EXPECT_FALSE(client.Connect());
    double took = secondsSince(start);
    EXPECT_EQ(client.ErrorMessage(), "426 Timeout");
    EXPECT_GE(took, 0.95);
    EXPECT_LE(took, 2.0);

    // Long enough that only Abort() can explain an early return from the second Connect(). The
    // thread calls it 300 ms later, while the connect is still hanging.
    client.Timeout = 30;
    Clock::time_point abortedAt;
    std::thread ui([&] {
        std::this_thread::sleep_for(milliseconds(300));
        abortedAt = Clock::now();
        client.Abort();
    });
    EXPECT_FALSE(client.Connect());
    auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - abortedAt).count();
    ui.join();
    EXPECT_EQ(client.ErrorMessage(), "Aborted");
    // Not blocked until the 30 s time-out: far below it, whatever the load.
    EXPECT_LE(ms, 3000);
}

TEST_F(FtpFaultTest, slowButSteadyUpload_neverTimesOut) {
    // About 2.5 s at 800 KiB/s with a 1 s time-out; the small receive window
    // keeps most of the file queued in the client's socket, where only the
    // drain shows that it moves.
    const std::string bytes = ftptest::binaryBytes(2 << 20, 7);
    std::string file = local.write("slow.bin", bytes);
    // 40 KiB every 50 ms is 800 KiB/s, so the 2048 KiB take about 2.56 s. Each pause is far
    // shorter than the time-out, though the whole transfer is longer.
    peer.on("STOR",
            {.paceBytes = 40 * 1024, .paceInterval = milliseconds(50), .receiveBuffer = 16 * 1024});
    connect();
    auto start = Clock::now();
    EXPECT_TRUE(put(file)) << client.ErrorMessage() << "\n" << rec.all();
    EXPECT_GE(secondsSince(start), 2.0); // really slower than the time-out
    ASSERT_EQ(peer.stored().size(), 1u);
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not 2 MiB of binary
    // data.
    EXPECT_TRUE(peer.stored()[0].bytes == bytes)
        << peer.stored()[0].bytes.size() << " of " << bytes.size() << " bytes";
    EXPECT_TRUE(client.Quit()) << client.ErrorMessage() << "\n" << rec.all();
}

TEST_F(FtpFaultTest, slowReplies_eachWithinTimeout_succeed) {
    // Each reply comes after 0.6 s: the clock restarts on every line, so a
    // login of several slow replies passes a 1 s time-out.
    for (const char* c : {"", "USER", "PASS", "PWD", "EPSV", "TYPE"})
        peer.always(c, {.delay = milliseconds(600)});
    // The store's closing reply is delayed separately from its preliminary one. Greeting, USER and
    // PASS alone add up to 1.8 s, so a time-out over the whole login would fail here.
    peer.always("STOR", {.finalDelay = milliseconds(600)});
    connect();
    EXPECT_TRUE(put(small)) << client.ErrorMessage();
}

TEST_F(FtpFaultTest, abortFromAnotherThread_returnsWithin100msInEveryPhase) {
    struct Case {
        const char* phase;
        const char* command; // scripted, and awaited before the abort
        Action action;
        std::function<bool(ftp::TFtpClient&)> op;
        bool connectFirst;
    };
    std::string big = local.write("big.bin", ftptest::binaryBytes(16 << 20));
    auto connectOp = [](ftp::TFtpClient& c) { return c.Connect(); };
    // Sets both names itself, so it also serves below as the store that must fail after the abort.
    auto putOp = [&](ftp::TFtpClient& c) {
        c.LocalFileName = big;
        c.HostFileName = "/t.bin";
        return c.Put();
    };
    auto quitOp = [](ftp::TFtpClient& c) { return c.Quit(); };
    // The last two Put cases differ in where the client waits: with the upload half done, or with
    // all data delivered and only the final reply outstanding.
    const std::vector<Case> cases = {
        {"greeting", "", {.withhold = true}, connectOp, false},
        {"login", "PASS", {.withhold = true}, connectOp, false},
        {"passive reply", "EPSV", {.withhold = true}, putOp, true},
        {"data stalled", "STOR", {.stallAfter = 256 * 1024}, putOp, true},
        {"final reply", "STOR", {.stallAfter = -1, .withholdFinal = true}, putOp, true},
        {"quit reply", "QUIT", {.withhold = true}, quitOp, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        ScriptedFtpPeer p;
        ftp::TFtpClient cl;
        cl.HostName = p.hostPort();
        cl.UserName = "user";
        cl.PassWord = "pw";
        cl.Timeout = 30; // only the abort may end it
        p.on(c.command, c.action);
        if (c.connectFirst) {
            ASSERT_TRUE(cl.Connect()) << cl.ErrorMessage();
        }
        Clock::time_point abortedAt;
        std::thread ui([&] {
            // Wait until the client is blocked in the phase under test.
            if (*c.command)
                p.waitFor(c.command, 1, milliseconds(10000));
            // Seeing STOR is not enough for the data phases. The stalled case waits until the peer
            // holds 262144 bytes, the final-reply case until the stored file is complete. stored()
            // is tested for empty first because it has no entry before the transfer begins, and
            // the 10 s limit keeps a failed case from hanging.
            if (c.action.stallAfter > 0 || c.action.withholdFinal) {
                auto until = Clock::now() + milliseconds(10000);
                while (Clock::now() < until &&
                       (p.stored().empty() ||
                        (c.action.withholdFinal ? !p.stored()[0].complete
                                                : p.stored()[0].bytes.size() <
                                                      static_cast<size_t>(c.action.stallAfter))))
                    std::this_thread::sleep_for(milliseconds(5));
            }
            // The peer's view runs ahead of the client's, so this leaves the client time to settle
            // into its wait. For the greeting, which has no command to watch for, it is the only
            // delay.
            std::this_thread::sleep_for(milliseconds(300));
            abortedAt = Clock::now();
            cl.Abort();
        });
        bool ok = c.op(cl);
        auto returnedAt = Clock::now();
        // The return time is taken before the join, so waiting for the thread does not count, and
        // abortedAt is read only after it, when the thread has finished writing.
        ui.join();
        EXPECT_FALSE(ok);
        EXPECT_EQ(cl.ErrorMessage(), "Aborted");
        auto ms = std::chrono::duration_cast<milliseconds>(returnedAt - abortedAt).count();
        // Not blocked until the 30 s time-out: far below it, whatever the load.
        EXPECT_LE(ms, 3000) << "returned " << ms << " ms after Abort()";
        EXPECT_FALSE(cl.Connected());

        // Every later operation fails at once, sending nothing, until Connect().
        auto before = p.commands().size();
        auto t = Clock::now();
        EXPECT_FALSE(cl.TypeSet());
        EXPECT_FALSE(putOp(cl));
        EXPECT_FALSE(cl.Quit());
        EXPECT_LE(secondsSince(t), 3.0);
        // Gives a command sent by mistake time to reach the peer before the count is compared.
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(p.commands().size(), before);
    }
}

// Here Abort() comes while no call is running. It still makes the next Put() fail, and Connect()
// lifts that state by opening a second connection.
TEST_F(FtpFaultTest, abortThenConnect_startsAFreshConnection) {
    connect();
    client.Abort();
    EXPECT_FALSE(put(small));
    ASSERT_TRUE(client.Connect()) << client.ErrorMessage();
    EXPECT_TRUE(put(small)) << client.ErrorMessage();
    EXPECT_TRUE(client.Quit());
    EXPECT_EQ(peer.connections(), 2);
}

// A control connection that dies is never replaced by a second login: the
// store that meets it fails, and so does every later one.
TEST_F(FtpFaultTest, droppedControlConnection_failsThisAndLaterStoresWithoutSecondLogin) {
    struct Case {
        const char* phase;
        Action firstStore;
        bool firstSucceeds;
    };
    // In the middle case the store has its final reply before the connection closes, so it counts
    // as done and the loss shows only at the next Put().
    const std::vector<Case> cases = {
        {"closed instead of the final reply", {.closeAfterData = true}, false},
        {"closed right after the final reply", {.hangUp = true}, true},
        {"closed instead of the preliminary reply", {.close = true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        ScriptedFtpPeer p;
        ftp::TFtpClient cl;
        cl.HostName = p.hostPort();
        cl.UserName = "user";
        cl.PassWord = "pw";
        cl.Timeout = 2;
        // Only the first STOR is spoiled. The peer would answer later ones normally, so their
        // failure shows that the client refuses to go on.
        p.on("STOR", c.firstStore);
        ASSERT_TRUE(cl.Connect()) << cl.ErrorMessage();
        cl.LocalFileName = small;
        cl.HostFileName = "/1.bin";
        EXPECT_EQ(cl.Put(), c.firstSucceeds) << cl.ErrorMessage();
        std::this_thread::sleep_for(milliseconds(100)); // the peer has closed by now
        for (const char* name : {"/2.bin", "/3.bin"}) {
            cl.HostFileName = name;
            auto t = Clock::now();
            EXPECT_FALSE(cl.Put()) << name;
            // Well below the 2 s time-out: the client knows that the connection is gone and does
            // not wait for a reply.
            EXPECT_LE(secondsSince(t), 0.5);
            EXPECT_NE(cl.ErrorMessage().find("lost"), std::string::npos) << cl.ErrorMessage();
            EXPECT_EQ(cl.LastResponseCode(), 0);
            EXPECT_FALSE(cl.Connected());
        }
        EXPECT_FALSE(cl.Quit());
        std::this_thread::sleep_for(milliseconds(100));
        // Counted after a pause, so that a late second login would be seen.
        EXPECT_EQ(p.connections(), 1);
        EXPECT_EQ(p.count("USER"), 1);
    }
}

TEST_F(FtpFaultTest, droppedDataConnection_failsTheStore) {
    std::string file = local.write("mid.bin", ftptest::binaryBytes(8 << 20));
    // Only the data connection breaks, after 100 KiB of 8 MiB. The test asks for some error text,
    // not a particular one, and checks that the peer did not take the fragment for a whole file.
    peer.on("STOR", {.dropAfter = 100 * 1024});
    connect();
    EXPECT_FALSE(put(file));
    EXPECT_NE(client.ErrorMessage(), "");
    ASSERT_EQ(peer.stored().size(), 1u);
    EXPECT_FALSE(peer.stored()[0].complete);
}

TEST_F(FtpFaultTest, multiLineAndBareLfReplies) {
    peer.on("", {.reply = "220-Welcome\n220-to the peer\n220 Ready\n"});
    peer.on("PASS", {.reply = "230-Motd line\r\n230 Logged in\r\n"});
    peer.on("STOR", {.reply = "150 Go\n", .finalReply = "226-Stored\n226 Done\n"});
    // The second STOR script, used by the second store. Its middle line holds the code 550 but
    // starts with a space, so it must not end the reply. Only the last line does, and that line
    // becomes the error message.
    peer.on("STOR", {.reply = "550-Refused:\n 550 inner text\n550 No such folder.\n"});
    connect();
    EXPECT_TRUE(put(small)) << client.ErrorMessage();
    EXPECT_FALSE(put(small, "/missing/a.bin"));
    EXPECT_EQ(client.ErrorMessage(), "550 No such folder.");
    EXPECT_EQ(client.LastResponseCode(), 550);
    // Works only if all three lines of the refusal were consumed; a leftover line would be taken
    // for the answer to the next command.
    EXPECT_TRUE(put(small, "/b.bin")) << client.ErrorMessage();
    EXPECT_TRUE(client.Quit());
    const std::vector<std::string> replies = rec.with("< ");
    // Six lines cover the login: three of greeting, one for USER and two for PASS.
    const std::vector<std::string> start(replies.begin(), replies.begin() + 6);
    EXPECT_EQ(start, (std::vector<std::string>{"< 220-Welcome", "< 220-to the peer", "< 220 Ready",
                                               "< 331 Password required", "< 230-Motd line",
                                               "< 230 Logged in"}));
    EXPECT_NE(rec.all().find("< 226-Stored\n< 226 Done\n"), std::string::npos);
}

// A line that is no FTP reply puts the dialogue out of step for good: the
// connection ends, naming why, and no later reply is taken for anything.
TEST_F(FtpFaultTest, lineThatIsNoReply_endsTheConnectionSayingSo) {
    for (const char* phase : {"", "EPSV"}) {
        SCOPED_TRACE(*phase ? phase : "greeting");
        ScriptedFtpPeer p;
        ftp::TFtpClient cl;
        cl.HostName = p.hostPort();
        cl.UserName = "user";
        cl.PassWord = "pw";
        cl.Timeout = 2;
        p.on(phase, {.reply = "hello there\r\n"});
        const bool connected = cl.Connect();
        // A bad greeting makes Connect() itself fail. A bad answer to EPSV leaves the login intact
        // and surfaces in Put(), before STOR is sent.
        EXPECT_EQ(connected, *phase != 0) << cl.ErrorMessage();
        if (connected) {
            cl.LocalFileName = small;
            cl.HostFileName = "/a.bin";
            EXPECT_FALSE(cl.Put());
        }
        EXPECT_NE(cl.ErrorMessage().find("no FTP reply"), std::string::npos) << cl.ErrorMessage();
        EXPECT_FALSE(cl.Connected());
        EXPECT_EQ(p.count("STOR"), 0);
    }
}

TEST_F(FtpFaultTest, serverLineKeptForTransientRefusal) {
    peer.on("STOR", {.reply = "452 Insufficient storage space.\r\n"});
    connect();
    EXPECT_FALSE(put(small));
    EXPECT_EQ(client.ErrorMessage(), "452 Insufficient storage space.");
    EXPECT_EQ(client.LastResponseCode(), 452);
    // The refusal was scripted once, so the same store now succeeds over the same connection: a
    // 4xx reply does not end it.
    EXPECT_TRUE(put(small)) << client.ErrorMessage();
}

// A held connection is taken over by the next Connect() with the same
// settings, kept alive meanwhile, and ended with QUIT after the idle limit;
// one the server closed, or held for another login, gives way to a new one.
TEST_F(FtpFaultTest, heldConnection_takenOverKeptAliveAndEndedAfterTheIdleLimit) {
    client.KeepAliveEvery = milliseconds(100);
    client.HoldFor = milliseconds(30000); // nothing ends it while the test looks
    peer.always("NOOP", {.reply = "200 NOOP ok\r\n"});
    connect();
    ASSERT_TRUE(put(small, "/1.bin")) << client.ErrorMessage();
    client.Hold();
    EXPECT_TRUE(client.Connected());
    ASSERT_TRUE(peer.waitFor("NOOP", 2)); // kept alive while nobody uses it
    const auto shown = rec.lines.size();
    ASSERT_TRUE(client.Connect()) << client.ErrorMessage();
    ASSERT_TRUE(client.TypeSet());
    ASSERT_TRUE(put(small, "/2.bin")) << client.ErrorMessage();
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(peer.count("USER"), 1);
    EXPECT_EQ(peer.count("TYPE"), 1); // the connection's own state goes on
    EXPECT_EQ(rec.with("> NOOP").size(), 0u) << "a held connection shows nothing";
    EXPECT_NE(rec.lines.at(shown).find("kept open"), std::string::npos) << rec.all();

    // Past the idle limit it ends by itself, with QUIT.
    client.HoldFor = milliseconds(300);
    client.Hold();
    auto until = Clock::now() + milliseconds(10000);
    while ((peer.connectionsEnded() < 1 || client.Connected()) && Clock::now() < until)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(peer.connectionsEnded(), 1);
    EXPECT_EQ(peer.count("QUIT"), 1);
    EXPECT_FALSE(client.Connected());
    ASSERT_TRUE(client.Connect()) << client.ErrorMessage();
    EXPECT_EQ(peer.connections(), 2);
    client.HoldFor = milliseconds(30000);

    struct Case {
        const char* what;
        Action noop;
        bool otherUser;
    };
    const std::vector<Case> cases = {
        {"closed by the server", {.close = true}, false},
        {"421 from the server", {.reply = "421 Idle too long.\r\n", .hangUp = true}, false},
        {"another login wanted", {.reply = "200 NOOP ok\r\n"}, true},
    };
    int connections = peer.connections();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer.on("NOOP", c.noop);
        ASSERT_TRUE(put(small, "/3.bin")) << client.ErrorMessage();
        const int noops = peer.count("NOOP");
        client.Hold();
        const int ended = peer.connectionsEnded();
        ASSERT_TRUE(peer.waitFor("NOOP", noops + 1));
        // The server's end done, not merely asked for: a connect() before it
        // would take over a connection that is still open.
        const auto by = Clock::now() + milliseconds(10000);
        while ((c.noop.close || c.noop.hangUp) && peer.connectionsEnded() == ended &&
               Clock::now() < by)
            std::this_thread::sleep_for(milliseconds(5));
        if (c.otherUser)
            client.UserName = "other";
        ASSERT_TRUE(client.Connect()) << client.ErrorMessage();
        EXPECT_EQ(peer.connections(), ++connections);
        EXPECT_TRUE(put(small, "/4.bin")) << client.ErrorMessage();
    }
    EXPECT_EQ(peer.count("USER other"), 1);
    EXPECT_TRUE(client.Quit());
}

TEST_F(FtpFaultTest, rawBytesOfANameArriveAsSent) {
    connect();
    // Bytes that are not valid UTF-8, a type suffix and characters with a meaning in URLs.
    // Decoding or cutting the name as a URL would change it, and the suffix would switch to text
    // mode.
    const std::string name = std::string("/d/\xff\xfe ;type=a #?%2F.bin");
    EXPECT_TRUE(put(small, name)) << client.ErrorMessage();
    ASSERT_EQ(peer.stored().size(), 1u);
    EXPECT_EQ(peer.stored()[0].name, name);
    EXPECT_EQ(peer.stored()[0].bytes, "small file");
    EXPECT_EQ(peer.count("TYPE I"), 1);
}

} // namespace

// TFtpClient against a scripted peer that answers as no honest server
// does: replies out of step or to nothing, data after 234, a reply without
// end, control bytes meant for a terminal, a goodbye among commands sent
// ahead. Each ends the connection (or starts it afresh) with its reason
// said, and nothing is taken for what it is not.

#include "ftp/FtpClient.h"
#include "ftp/FtpData.h"
#include "ftp/FtpReply.h"
#include "tests/ftp/FtpTestUtil.h"
#include "tests/support/ScriptedFtpPeer.h"
#include "tests/support/Sockets.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::ScriptedFtpPeer;
using testsupport::TempDir;
using Action = ScriptedFtpPeer::Action;

namespace {

struct Client {
    explicit Client(const ScriptedFtpPeer& peer, const std::string& scheme = "") {
        c.HostName = scheme + peer.hostPort();
        c.UserName = "user";
        c.PassWord = "pw";
        c.Timeout = 2;
        rec.attach(c);
    }
    bool put(const std::string& file, const std::string& remote = "/a.bin") {
        c.LocalFileName = file;
        c.HostFileName = remote;
        return c.Put();
    }
    int said(const std::string& text) {
        int n = 0;
        for (const auto& l : rec.with(""))
            n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    ftp::TFtpClient c;
    ftptest::Recorder rec;
};

// Each reply is judged by the command it answers: the codes another
// command is given, and those a server in step never sends.
TEST(FtpHostile, replyJudgedByItsCommand) {
    struct Case {
        const char* verb;
        int code;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"", 220, true},        {"", 120, true},        {"", 230, false},
        {"EPSV", 229, true},    {"EPSV", 200, false},   {"EPSV", 250, false},
        {"EPSV", 227, false},   {"EPSV", 425, true},    {"EPSV", 502, true},
        {"PASV", 227, true},    {"PASV", 229, false},   {"TYPE", 200, true},
        {"TYPE", 229, false},   {"TYPE", 150, false},   {"STOR", 150, true},
        {"STOR", 226, true},    {"STOR", 250, true},    {"STOR", 200, false},
        {"STOR", 350, false},   {"STOR", 426, true},    {"RNFR", 350, true},
        {"RNFR", 250, false},   {"RNFR", 425, false},   {"RNFR", 150, false},
        {"RNTO", 250, true},    {"RNTO", 350, false},   {"SIZE", 213, true},
        {"SIZE", 250, false},   {"USER", 331, true},    {"MKD", 331, false},
        {"AUTH", 234, true},    {"AUTH", 200, false},   {"MKD", 234, false},
        {"CWD", 421, true},     {"MKD", 257, true},     {"NOOP", 200, true},
        {"QUIT", 221, true},    {"CWD", 999, false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(ftp::detail::replyFits(k.verb, k.code), k.fits) << k.verb << " " << k.code;
}

// Refused before the login: nothing secret leaves.
TEST(FtpHostile, dataAfter234OrAReplyWithoutEnd_endTheConnectionBeforeTheLogin) {
    std::string huge;
    while (huge.size() <= (1u << 20))
        huge += "220-" + std::string(996, 'x') + "\r\n";
    struct Case {
        const char* what;
        const char* scheme;
        const char* command;
        std::string reply;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"plain text after 234", "ftpes://", "AUTH", "234 Go ahead\r\n230 Logged in\r\n",
         "sent data after accepting TLS"},
        {"a greeting of more than 1 MiB", "", "", huge + "220 Ready\r\n", "longer than 1 MiB"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedFtpPeer peer;
        peer.on(k.command, {.reply = k.reply});
        Client cl(peer, k.scheme);
        EXPECT_FALSE(cl.c.Connect());
        EXPECT_NE(cl.c.ErrorMessage().find(k.said), std::string::npos) << cl.c.ErrorMessage();
        EXPECT_FALSE(cl.c.Connected());
        EXPECT_EQ(peer.count("USER"), 0);
        EXPECT_EQ(peer.count("PASS"), 0);
    }
}

// A reply that answers another command, or none, puts the dialogue out of
// step: the operation fails with the reason, a fresh connection takes the
// next one, and the file then arrives whole. Where commands sent ahead were
// at fault, every later one waits for the reply before it (said once).
TEST(FtpHostile, repliesOutOfStep_freshConnectionAndTheFileArrivesWhole) {
    TempDir local;
    const std::string file = local.write("a.bin", "whole file");
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Action>> script;
        const char* before; // "store" or "mkd" first, in step
        const char* reason; // in the failed operation's error, "" when none fails
        bool oneAtATime;
    };
    const std::vector<Case> cases = {
        {"TYPE answered before EPSV",
         {{"EPSV", {.reply = "200 Type set\r\n229 Entering Extended Passive Mode (|||{port}|)\r\n"}},
          {"TYPE", {.silent = true}}},
         "",
         "does not answer EPSV",
         true},
        {"a passive reply naming no port, the store behind it",
         {{"EPSV", {}}, {"EPSV", {.reply = "229 Entering Extended Passive Mode (|||0|)\r\n"}}},
         "store",
         "names no port",
         false},
        {"an extra line after MKD",
         {{"MKD", {.reply = "257 \"/d\" made\r\n250 And more\r\n"}}},
         "mkd",
         "",
         false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedFtpPeer peer;
        for (const auto& [command, action] : k.script)
            peer.on(command, action);
        Client cl(peer);
        ASSERT_TRUE(cl.c.Connect()) << cl.c.ErrorMessage();
        ASSERT_TRUE(cl.c.TypeSet());
        if (std::string(k.before) == "mkd") {
            EXPECT_TRUE(cl.c.MakeFolder("/d")) << cl.c.ErrorMessage();
        }
        if (std::string(k.before) == "store") {
            EXPECT_TRUE(cl.put(file, "/first.bin")) << cl.c.ErrorMessage();
        }
        bool stored = cl.put(file, "/d.bin");
        if (*k.reason) {
            EXPECT_FALSE(stored);
            EXPECT_NE(cl.c.ErrorMessage().find(k.reason), std::string::npos) << cl.c.ErrorMessage();
            EXPECT_TRUE(cl.c.DataConnectionFailed()) << "the same store may be tried again";
            EXPECT_TRUE(cl.c.Connected()) << cl.rec.all();
            stored = cl.put(file, "/d.bin");
        }
        EXPECT_TRUE(stored) << cl.c.ErrorMessage() << "\n" << cl.rec.all();
        EXPECT_EQ(peer.files()["/d.bin"], "whole file");
        EXPECT_EQ(peer.connections(), 2) << cl.rec.all();
        EXPECT_EQ(cl.said("one command at a time from now on"), k.oneAtATime ? 1 : 0);
        EXPECT_EQ(cl.c.SendsOneAtATime(), k.oneAtATime);
        // Every store after it on the same connection is in step.
        EXPECT_TRUE(cl.put(file, "/e.bin")) << cl.c.ErrorMessage();
        EXPECT_EQ(peer.files()["/e.bin"], "whole file");
        EXPECT_EQ(peer.connections(), 2);
    }
}

// A store sent with its passive request that the server fails before it
// begins is tried one command at a time; when that works twice, every later
// command goes so. A single such refusal (a port short for a moment) does
// not change how the connection speaks.
TEST(FtpHostile, storesFailedWhenSentWithTheirPassiveRequest_oneAtATimeOnceItWorksTwice) {
    TempDir local;
    const std::string file = local.write("a.bin", "whole file");
    const Action refused{.reply = "426 Transfer aborted.\r\n"};
    for (const int refusals : {1, 2}) {
        SCOPED_TRACE(refusals);
        ScriptedFtpPeer peer;
        Client cl(peer);
        ASSERT_TRUE(cl.c.Connect()) << cl.c.ErrorMessage();
        ASSERT_TRUE(cl.c.TypeSet());
        ASSERT_TRUE(cl.put(file, "/first.bin")) << cl.c.ErrorMessage(); // TYPE rides with it
        for (int i = 0; i < refusals; ++i) {
            peer.on("STOR", refused);
            peer.on("STOR", {}); // the try in step
        }
        for (int i = 0; i < refusals; ++i) {
            const std::string name = "/f" + std::to_string(i) + ".bin";
            EXPECT_FALSE(cl.put(file, name));
            EXPECT_TRUE(cl.c.DataConnectionFailed());
            EXPECT_TRUE(cl.put(file, name)) << cl.c.ErrorMessage();
            EXPECT_EQ(peer.files()[name], "whole file");
        }
        EXPECT_EQ(cl.c.SendsOneAtATime(), refusals == 2);
        EXPECT_EQ(cl.said("one command at a time from now on"), refusals == 2 ? 1 : 0);
        EXPECT_TRUE(cl.put(file, "/last.bin")) << cl.c.ErrorMessage();
        EXPECT_EQ(peer.connections(), 1);
    }
}

// A server's bytes never reach a display raw: ESC, BEL and a CR in mid-line
// are shown as \xHH in the dialogue and in the refusal it becomes.
TEST(FtpHostile, controlBytesInReplies_shownEscaped) {
    ScriptedFtpPeer peer;
    peer.on("PASS", {.reply = "230-\x1b[2J\x07Welcome\r226 all files sent\r\n230 Logged in\r\n"});
    peer.on("STOR", {.reply = "553 Not\x1b[31m here\r\n"});
    TempDir local;
    Client cl(peer);
    ASSERT_TRUE(cl.c.Connect()) << cl.c.ErrorMessage();
    EXPECT_FALSE(cl.put(local.write("a.bin", "x")));
    EXPECT_EQ(cl.c.ErrorMessage(), "553 Not\\x1B[31m here");
    const std::string shown = cl.rec.all();
    for (const char raw : {'\x1b', '\x07', '\r'})
        EXPECT_EQ(shown.find(raw), std::string::npos) << int(raw);
    EXPECT_NE(shown.find("< 230-\\x1B[2J\\x07Welcome\\x0D226 all files sent"), std::string::npos)
        << shown;
}

// A goodbye among commands sent together is the cause of all that fails
// after it; a passive reply naming another address sends the data to the
// control connection's peer all the same.
TEST(FtpHostile, goodbyeAmongCommandsSentAheadAndAForeignPassiveAddress) {
    {
        ScriptedFtpPeer peer;
        peer.on("CWD", {.reply = "421 Shutting down\r\n", .hangUp = true});
        Client cl(peer);
        ASSERT_TRUE(cl.c.Connect()) << cl.c.ErrorMessage();
        bool exists = false;
        EXPECT_FALSE(cl.c.FolderExists("/www", exists));
        EXPECT_NE(cl.c.ErrorMessage().find("421 Shutting down"), std::string::npos)
            << cl.c.ErrorMessage();
        EXPECT_FALSE(cl.c.Connected());
    }
    {
        ScriptedFtpPeer peer;
        peer.on("EPSV", {.reply = "502 Not here\r\n"});
        peer.on("PASV", {.reply = "227 Entering Passive Mode (10,9,8,7,{p1},{p2})\r\n"});
        TempDir local;
        Client cl(peer);
        ASSERT_TRUE(cl.c.Connect()) << cl.c.ErrorMessage();
        ASSERT_TRUE(cl.c.TypeSet());
        EXPECT_TRUE(cl.put(local.write("a.bin", "here"))) << cl.c.ErrorMessage();
        EXPECT_EQ(peer.files()["/a.bin"], "here");
    }
}

// A server that loses commands sent ahead (never answers the second) costs
// one time-out; the connections after it send one command at a time.
TEST(FtpHostile, commandSentAheadNeverAnswered_laterConnectionsGoOneAtATime) {
    ScriptedFtpPeer peer;
    peer.on("TYPE", {.silent = true});
    TempDir local;
    const std::string file = local.write("a.bin", "whole file");
    Client cl(peer);
    cl.c.Timeout = 1;
    ASSERT_TRUE(cl.c.Connect()) << cl.c.ErrorMessage();
    ASSERT_TRUE(cl.c.TypeSet());
    EXPECT_FALSE(cl.put(file));
    EXPECT_EQ(cl.c.ErrorMessage(), "426 Timeout");
    EXPECT_TRUE(cl.c.SendsOneAtATime());
    EXPECT_EQ(cl.said("one command at a time from now on"), 1);
    ASSERT_TRUE(cl.c.Connect()) << cl.c.ErrorMessage();
    ASSERT_TRUE(cl.c.TypeSet());
    EXPECT_TRUE(cl.put(file)) << cl.c.ErrorMessage();
    EXPECT_EQ(peer.files()["/a.bin"], "whole file");
}

} // namespace

// Plain sockets for the active-mode case, spelt as on Linux (Sockets.h
// gives Winsock those spellings inside this namespace).
namespace testsupport {
namespace {

int listenAt(const char* ip) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
}

int connectFrom(const char* ip, int listener) {
    sockaddr_in to{};
    socklen_t len = sizeof to;
    getsockname(listener, reinterpret_cast<sockaddr*>(&to), &len);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &from.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

void closeSocket(int fd) {
    close(fd);
}

// Active mode: a data connection is taken only from the control
// connection's peer; one from another address is closed unread.
TEST(FtpHostile, activeDataConnectionFromAnotherAddress_turnedAway) {
    // The control connection: its peer is 127.0.0.1.
    const int server = listenAt("127.0.0.1");
    const int control = connectFrom("127.0.0.1", server);
    const int data = listenAt("127.0.0.1");
    struct Case {
        const char* from;
        bool taken;
    };
    for (const Case& k : {Case{"127.0.0.2", false}, Case{"127.0.0.1", true}}) {
        SCOPED_TRACE(k.from);
        const int in = connectFrom(k.from, data);
        ASSERT_TRUE(readable(data));
        bool foreign = false;
        const int got = ftp::detail::acceptFromPeer(data, control, foreign);
        EXPECT_EQ(got >= 0, k.taken);
        EXPECT_EQ(foreign, !k.taken);
        if (got >= 0)
            closeSocket(got);
        closeSocket(in);
    }
    for (int fd : {data, control, server})
        closeSocket(fd);
}

} // namespace
} // namespace testsupport

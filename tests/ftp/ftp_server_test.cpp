// TFtpClient against a real FTP server (pyftpdlib on loopback).

#include "ftp/FtpClient.h"
#include "tests/ftp/FtpTestUtil.h"
#include "tests/support/FtpServer.h"
#include "tests/support/LinuxSide.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

using testsupport::FtpServer;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// Runs TFtpClient against a live server and checks both ends: what the client reports and records,
// and what the server logged and wrote to disk. The fixture gives each test its own server, local
// folder, client and recorder. SetUp fills in the host and login but does not connect, so a test
// can still change a field before it calls Connect, then TypeSet, the stores and Quit. Tests that
// need server options or a server already gone build their own objects instead. Some wait for a
// log line before they count, because the server writes its log independently of the client.
class FtpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        client.HostName = server.hostPort();
        client.UserName = server.user();
        client.PassWord = server.password();
        // Attached before a test connects, so the record starts with the first command.
        rec.attach(client);
    }

    // Leaves LocalFileName and HostFileName set on the client and returns what Put says. It
    // neither connects nor sets the type; that is left to the test.
    bool put(const std::string& localName, const std::string& bytes, const std::string& remote) {
        client.LocalFileName = local.write(localName, bytes);
        client.HostFileName = remote;
        return client.Put();
    }

    // Control connections the server saw, told apart by the client's port.
    int logins() {
        // A set, so a connection that sends USER twice still counts once. The key is the text
        // before the first "-", which has to be there, at the latest in the "<-" that was just
        // matched.
        std::set<std::string> peers;
        for (const auto& l : server.logLines())
            if (l.find("<- USER ") != std::string::npos)
                peers.insert(l.substr(0, l.find('-')));
        return static_cast<int>(peers.size());
    }

    // Members are destroyed in reverse order, so the client goes while its server is still up.
    FtpServer server;
    TempDir local;
    ftp::TFtpClient client;
    ftptest::Recorder rec;
};

TEST_F(FtpServerTest, threePutsOverOneConnection_exactDialogueAndBytes) {
    // Put makes no folders, as the dialogue below shows no MKD, so the target has to exist first.
    std::filesystem::create_directories(server.path("www/img"));
    ASSERT_TRUE(client.Connect()) << client.ErrorMessage();
    EXPECT_TRUE(client.Connected());
    // This succeeds before any TYPE has gone out, so a server's refusal of the type could only
    // show in a later Put.
    ASSERT_TRUE(client.TypeSet()) << client.ErrorMessage();
    // The empty file sits between two large ones: a store without a single byte must still end
    // properly and leave the connection in step for the third.
    std::vector<std::string> contents = {ftptest::binaryBytes(70000, 1), "",
                                         ftptest::binaryBytes(300000, 3)};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(
            put("f" + std::to_string(i), contents[i], "/www/img/a" + std::to_string(i) + ".png"))
            << client.ErrorMessage();
    }
    ASSERT_TRUE(client.Quit()) << client.ErrorMessage();
    EXPECT_FALSE(client.Connected());

    // No PWD: stores name absolute paths. TYPE goes out with the first EPSV.
    std::vector<std::string> expected = {"> USER tester",
                                         "> PASS ********",
                                         "> EPSV",
                                         "> TYPE I",
                                         "> STOR /www/img/a0.png",
                                         "> EPSV",
                                         "> STOR /www/img/a1.png",
                                         "> EPSV",
                                         "> STOR /www/img/a2.png",
                                         "> QUIT"};
    // The whole list is compared, so an extra command fails the test as surely as a missing one.
    // The type lasts for the connection, but each store needs an EPSV of its own.
    EXPECT_EQ(rec.with("> "), expected);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(readFile(server.path("www/img/a" + std::to_string(i) + ".png")), contents[i]);
    // QUIT is the last command, so once it is in the log the counts below are final.
    ASSERT_TRUE(server.waitFor("<- QUIT"));
    EXPECT_EQ(logins(), 1);
    EXPECT_EQ(server.count("session opened"), 1);
    EXPECT_EQ(server.count("<- TYPE"), 1);
    // The recorder sees PASS with stars only; the real password must not turn up in any other line
    // either.
    EXPECT_EQ(rec.all().find(server.password()), std::string::npos);
    EXPECT_NE(rec.all().find("< 221 "), std::string::npos);
}

TEST_F(FtpServerTest, wrongPassword_showsServerLineAndSendsNoQuit) {
    client.PassWord = "wrong";
    EXPECT_FALSE(client.Connect());
    // The text is the server's own reply, code included, not a message made up by the client.
    EXPECT_EQ(client.ErrorMessage(), "530 Authentication failed.");
    EXPECT_EQ(client.LastResponseCode(), 530);
    EXPECT_EQ(client.Failure(), ftp::TFailure::fLoginRefused);
    EXPECT_FALSE(client.Connected());
    // Nothing is usable afterwards, and the failed login is not retried.
    EXPECT_FALSE(put("a", "x", "/a"));
    // With no connection there is nothing to say goodbye on: Quit returns false and sends nothing.
    EXPECT_FALSE(client.Quit());
    // A count of zero QUIT lines proves little while the log lags behind, so the test first waits
    // for the refusal.
    ASSERT_TRUE(server.waitFor("-> 530"));
    EXPECT_EQ(server.count("<- QUIT"), 0);
    EXPECT_EQ(server.count("<- PASS"), 1);
    EXPECT_EQ(rec.with("> QUIT").size(), 0u);
}

TEST(FtpServerOptions, refusedStore_showsServerLineAndConnectionGoesOn) {
    // The read-only folder is a server option, which the fixture's default server does not have,
    // hence a plain TEST with its own objects.
    FtpServer server({.readOnlyFolders = {"locked"}});
    TempDir local;
    ftp::TFtpClient client;
    client.HostName = server.hostPort();
    client.UserName = server.user();
    client.PassWord = server.password();
    std::string file = local.write("a.txt", "payload");
    client.LocalFileName = file;
    ASSERT_TRUE(client.Connect()) << client.ErrorMessage();
    ASSERT_TRUE(client.TypeSet());

    struct Case {
        std::string remote, error;
    };
    for (const Case& c : {Case{"/missing/a.txt", "550 No such file or directory."},
                          Case{"/locked/a.txt", "550 Not enough privileges."}}) {
        client.HostFileName = c.remote;
        EXPECT_FALSE(client.Put()) << c.remote;
        EXPECT_EQ(client.ErrorMessage(), c.error);
        EXPECT_EQ(client.LastResponseCode(), 550);
        EXPECT_TRUE(client.Connected());
        // A good store follows each refusal. It would fail if a reply to the refused one were
        // still unread, and it must also clear the error text of the store before.
        client.HostFileName = "/ok.txt";
        EXPECT_TRUE(client.Put()) << client.ErrorMessage();
        EXPECT_EQ(client.ErrorMessage(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(server.path("missing")));
    EXPECT_FALSE(std::filesystem::exists(server.path("locked/a.txt")));
    EXPECT_EQ(readFile(server.path("ok.txt")), "payload");
    EXPECT_TRUE(client.Quit());
    // One USER for four stores: a 550 costs the file, not the connection.
    EXPECT_EQ(server.count("<- USER "), 1);
}

TEST_F(FtpServerTest, everyCharacterOfANameArrives) {
    // Windows cannot hold some of these names ("what?.txt", bytes that are
    // no UTF-8): the Linux side reads them, and removes them before the
    // fixture's cleanup would meet them.
    struct Sweep {
        std::string dir;
        // Runs when the test body ends, also after a failed ASSERT, and so before the fixture's
        // members are destroyed.
        ~Sweep() { testsupport::LinuxRemoveTree(testsupport::LinuxPath(dir)); }
    } sweep{server.path("d i r")};
    std::filesystem::create_directories(server.path("d i r/sub#1"));
    std::filesystem::create_directories(server.path("home"));
    // A path treated as a URL would lose these names: "%41%2F" would turn into "A/", and "#", "?"
    // or ";type=a" would cut the name short. The last one has no leading slash and is sent just as
    // it stands.
    const std::vector<std::string> names = {"/d i r/with space.txt", "/d i r/sub#1/hash#x.txt",
                                            "/d i r/what?.txt",      "/d i r/semi;type=a.txt",
                                            "/d i r/pct%41%2F.txt",  "/d i r/plus+amp&eq=.txt",
                                            "/d i r/ünï €日本.txt",  "/d i r/raw\xff\xfe.bin",
                                            "/d i r/'quote\".txt",   "home/relative name.txt"};
    ASSERT_TRUE(client.Connect()) << client.ErrorMessage();
    ASSERT_TRUE(client.TypeSet());
    for (size_t i = 0; i < names.size(); ++i) {
        // Size and seed both depend on i, so no two files are alike and a store that landed under
        // another name would show.
        std::string bytes = ftptest::binaryBytes(1000 + i, static_cast<unsigned>(i));
        ASSERT_TRUE(put("n" + std::to_string(i), bytes, names[i]))
            << names[i] << ": " << client.ErrorMessage();
        // Relative names land under the login folder, which is the root here.
        std::string onDisk = server.path(names[i][0] == '/' ? names[i].substr(1) : names[i]);
        EXPECT_EQ(testsupport::LinuxReadFile(testsupport::LinuxPath(onDisk)), bytes) << names[i];
        EXPECT_EQ(rec.with("> STOR ").back(), "> STOR " + names[i]);
    }
    EXPECT_TRUE(client.Quit());
    // ";type=a" must not have switched to text mode.
    EXPECT_EQ(server.count("<- TYPE A"), 0);
}

TEST_F(FtpServerTest, badLocalFileOrRemoteName_failsBeforeAnythingIsSent) {
    ASSERT_TRUE(client.Connect()) << client.ErrorMessage();
    ASSERT_TRUE(client.TypeSet());
    // Taken after the login; the same count at the end proves that no failed Put sent even an
    // EPSV.
    const auto before = server.commands().size();
    struct Case {
        std::string local, text;
    };
    std::string dir = local.mkdir("folder");
    for (const Case& c : {Case{local / "nope.txt", "No such file or directory"},
                          Case{dir, "not a regular file"}, Case{"", "No such file"}}) {
        client.LocalFileName = c.local;
        client.HostFileName = "/x.txt";
        EXPECT_FALSE(client.Put());
        EXPECT_NE(client.ErrorMessage().find(c.text), std::string::npos) << client.ErrorMessage();
        // For the empty name this is met by any message, since find("") gives 0; the check on
        // c.text does the work there.
        EXPECT_NE(client.ErrorMessage().find(c.local), std::string::npos);
        // 0 means that no reply of the server is behind the error, so a caller can tell a local
        // failure from a refusal.
        EXPECT_EQ(client.LastResponseCode(), 0);
    }
    // The length 6 keeps the NUL and the "x" behind it; without it the string would end at "/nul",
    // a valid name. "/folder/" ends in a slash and so names no file.
    const std::vector<std::string> remotes = {"/tab\there.txt", "/line\r\nDELE x",
                                              std::string("/nul\0x", 6), "", "/folder/"};
    for (const auto& remote : remotes) {
        client.LocalFileName = local.write("r.txt", "x");
        client.HostFileName = remote;
        EXPECT_FALSE(client.Put()) << remote;
        EXPECT_NE(client.ErrorMessage(), "");
        EXPECT_EQ(client.LastResponseCode(), 0);
    }
#ifndef _WIN32            // Windows has no mode bits that keep the owner from reading
    if (geteuid() != 0) { // root reads whatever the mode says
        std::string locked = local.write("locked.txt", "x");
        chmod(locked.c_str(), 0);
        client.LocalFileName = locked;
        EXPECT_FALSE(client.Put());
        EXPECT_NE(client.ErrorMessage().find("Permission denied"), std::string::npos);
    }
#endif
    EXPECT_EQ(server.commands().size(), before);
    EXPECT_FALSE(std::filesystem::exists(server.path("x.txt")));
    // The connection is untouched.
    EXPECT_TRUE(put("ok", "fine", "/x.txt")) << client.ErrorMessage();
    EXPECT_EQ(readFile(server.path("x.txt")), "fine");
}

TEST_F(FtpServerTest, lineBreakInHostUserOrPassword_refusedWithNothingSent) {
    struct Case {
        // A pointer to member lets one loop spoil a different field of the client in each row.
        std::string ftp::TFtpClient::*field;
        std::string value, text;
    };
    const std::string hp = server.hostPort();
    const std::vector<Case> cases = {
        {&ftp::TFtpClient::PassWord, "secret\r\nDELE victim", "Password"},
        {&ftp::TFtpClient::PassWord, "secret\nDELE victim", "Password"},
        {&ftp::TFtpClient::PassWord, std::string("sec\0ret", 7), "Password"},
        {&ftp::TFtpClient::UserName, "tester\r\nDELE victim", "User name"},
        {&ftp::TFtpClient::UserName, "tester\rX", "User name"},
        {&ftp::TFtpClient::HostName, hp + "\r\n", "Host name"},
        {&ftp::TFtpClient::HostName, std::string("127.0.0.1\0evil", 14), "Host name"},
    };
    // If "DELE victim" ever went out as a line of its own after a login, this file would be gone.
    std::ofstream(server.path("victim")) << "keep me";
    for (const auto& c : cases) {
        // A new client and recorder for each row, so only the spoiled field differs from a login
        // that works.
        ftp::TFtpClient fresh;
        ftptest::Recorder r;
        r.attach(fresh);
        fresh.HostName = hp;
        fresh.UserName = server.user();
        fresh.PassWord = server.password();
        fresh.*c.field = c.value;
        EXPECT_FALSE(fresh.Connect());
        EXPECT_NE(fresh.ErrorMessage().find(c.text), std::string::npos) << fresh.ErrorMessage();
        // The message names the field but must not repeat its value, which could be a password.
        EXPECT_EQ(fresh.ErrorMessage().find("victim"), std::string::npos);
        EXPECT_EQ(fresh.LastResponseCode(), 0);
        // with("") matches all lines, so an empty result means nothing at all was recorded, not
        // even an attempt to connect.
        EXPECT_TRUE(r.with("").empty()) << r.all();
    }
    // No connection reached the server at all.
    EXPECT_EQ(server.count("session opened"), 0) << server.log();
    EXPECT_TRUE(server.commands().empty());
    EXPECT_EQ(readFile(server.path("victim")), "keep me");
}

TEST_F(FtpServerTest, hostAndPortForms) {
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string host, portSetting;
        bool ok;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + port, "ftp", true, ""},
        {"127.0.0.1", port, true, ""},
        {"localhost:" + port, "ftp", true, ""},
        {"127.0.0.1:99999", "ftp", false, "Invalid port"},
        {"127.0.0.1:", "ftp", false, "Invalid port"},
        {"127.0.0.1", "nosuchservice", false, "Invalid port"},
        {"user@127.0.0.1:" + port, "ftp", false, "Invalid host name"},
        {"127.0.0.1/x:" + port, "ftp", false, "Invalid host name"},
        {"[127.0.0.1:" + port, "ftp", false, "Invalid host name"},
        {"", "ftp", false, "No host name"},
    };
    for (const auto& c : cases) {
        ftp::TFtpClient fresh;
        fresh.HostName = c.host;
        fresh.Port = c.portSetting;
        fresh.UserName = server.user();
        fresh.PassWord = server.password();
        EXPECT_EQ(fresh.Connect(), c.ok) << c.host << " " << fresh.ErrorMessage();
        if (!c.ok) {
            EXPECT_NE(fresh.ErrorMessage().find(c.text), std::string::npos)
                << c.host << ": " << fresh.ErrorMessage();
        } else {
            // Quit needs a working control connection, so this shows that Connect reached the
            // server and logged in.
            EXPECT_TRUE(fresh.Quit()) << fresh.ErrorMessage();
        }
    }
}

TEST_F(FtpServerTest, activeMode_storesOverTheSameConnection) {
    // The client now listens for each store and names its port with EPRT, and the server connects
    // back to it.
    client.Passive = false;
    ASSERT_TRUE(client.Connect()) << client.ErrorMessage();
    ASSERT_TRUE(client.TypeSet());
    for (const char* name : {"/act1.txt", "/act2.txt"})
        EXPECT_TRUE(put("a", name, name)) << client.ErrorMessage();
    EXPECT_TRUE(client.Quit());
    EXPECT_EQ(readFile(server.path("act2.txt")), "/act2.txt");
    // Each store announces a new port; the control connection stays the same, as the single login
    // below confirms.
    EXPECT_EQ(rec.with("> EPRT").size(), 2u) << rec.all();
    EXPECT_EQ(logins(), 1);
}

TEST(FtpServerOptions, ipv6HostWithPort) {
    FtpServer server({.host = "::1"});
    ftp::TFtpClient client;
    client.HostName = server.hostPort(); // "[::1]:port"
    client.UserName = server.user();
    client.PassWord = server.password();
    TempDir local;
    // There is no TypeSet in this test, which does no harm: "six" has no line ends that a text
    // transfer could change.
    ASSERT_TRUE(client.Connect()) << client.ErrorMessage();
    client.LocalFileName = local.write("a", "six");
    client.HostFileName = "/v6.txt";
    EXPECT_TRUE(client.Put()) << client.ErrorMessage();
    EXPECT_TRUE(client.Quit());
    EXPECT_EQ(readFile(server.path("v6.txt")), "six");
}

TEST(FtpConnectFailure, closedPort_namesHostAndPort) {
    // A port that was free a moment ago: nothing listens there.
    int port;
    {
        // The server ends with this block, which frees the port before the client tries it.
        FtpServer server;
        port = server.port();
    }
    ftp::TFtpClient client;
    client.HostName = "127.0.0.1:" + std::to_string(port);
    client.UserName = "u";
    client.PassWord = "p";
    EXPECT_FALSE(client.Connect());
    EXPECT_NE(client.ErrorMessage().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
        << client.ErrorMessage();
    EXPECT_EQ(client.LastResponseCode(), 0);
    // fRefused is the host turning down the connection, apart from fLoginRefused, where a server
    // answered and rejected the login.
    EXPECT_EQ(client.Failure(), ftp::TFailure::fRefused);
    EXPECT_FALSE(client.Connected());
}

} // namespace

// TFtpClient over SFTP against a real SSH server on loopback (asyncssh's SFTP
// server with a host key made for the test): the dialogue, the host-key
// check before any login, refusals, the agent login and Abort().

#include "ftp/FtpClient.h"
#include "tests/ftp/FtpTestUtil.h"
#include "tests/support/SftpServer.h"
#include "tests/support/SshAgent.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

using testsupport::readFile;
using testsupport::SftpServer;
using testsupport::TempDir;

namespace {

// Runs the SFTP client against a live loopback server and compares three records of the same run:
// the dialogue lines kept by the recorder, the server's own log, and the files on its disk. gtest
// builds a fresh fixture for each TEST_F, so logs and counts start empty. SetUp fills in the
// address, login and known_hosts file but does not connect; a test changes what it needs first and
// then calls Connect. Stores go through put(), which needs a live connection and returns false
// without one. The agent test builds its own server and client, because its login differs.
class SftpTest : public ::testing::Test {
protected:
    // The server is built here, before SetUp runs, so options such as read-only folders have to
    // come in through the constructor.
    explicit SftpTest(SftpServer::Options options = {}) : server(std::move(options)) {}
    void SetUp() override {
        client.HostName = "sftp://" + server.hostPort();
        client.UserName = server.user();
        client.PassWord = server.password();
        client.KnownHostsFile = server.knownHostsFile();
        rec.attach(client);
    }
    // Writes the bytes to a temporary file and stores that file under the remote name. Both names
    // stay set on the client afterwards, so a later plain Put() would send the same file again.
    bool put(const std::string& localName, const std::string& bytes, const std::string& remote) {
        client.LocalFileName = local.write(localName, bytes);
        client.HostFileName = remote;
        return client.Put();
    }
    // Nothing but the key exchange reached the server: no login, no file.
    void expectNothingSent() {
        // A count of zero means something once the server has logged the end of a connection;
        // taken earlier, it could pass because the log line had not been written yet.
        EXPECT_TRUE(server.waitFor("disconnect"));
        EXPECT_EQ(server.count("auth user"), 0) << server.log();
        EXPECT_EQ(server.count("password"), 0);
        EXPECT_EQ(server.count("open "), 0);
        EXPECT_TRUE(rec.with("> USER").empty()) << rec.all();
    }

    // Declared first, so it is built before the client and destroyed after it: SetUp can ask for
    // its port, and the client goes while the server still stands.
    SftpServer server;
    TempDir local;
    ftp::TFtpClient client;
    ftptest::Recorder rec;
};

TEST_F(SftpTest, putsOverOneConnection_bytesArriveAndEveryStepIsShown) {
    // A store makes no missing folder, so the target has to be on the server's disk beforehand.
    std::filesystem::create_directories(server.path("www/img"));
    const std::string a = ftptest::binaryBytes(300000, 1), b = ftptest::binaryBytes(10, 2);
    ASSERT_TRUE(client.Connect()) << client.ErrorMessage() << "\n" << rec.all();
    // Succeeds over SFTP without adding to the dialogue: the expected lines go from "<
    // authenticated" straight to "> PUT".
    ASSERT_TRUE(client.TypeSet());
    ASSERT_TRUE(put("a", a, "/www/img/a.png")) << client.ErrorMessage() << "\n" << rec.all();
    ASSERT_TRUE(put("b", b, "www/b.txt")) << client.ErrorMessage(); // under the login folder
    ASSERT_TRUE(client.Quit()) << client.ErrorMessage();

    const std::string where = server.hostPort();
    // Compared as a whole, so an extra, missing or reordered line fails the test. Port and
    // fingerprint differ between runs and are therefore taken from the server.
    const std::vector<std::string> expected = {"Connecting to " + where,
                                               "> SSH connect " + where,
                                               "< host key " + server.hostKeyFingerprint() +
                                                   " (ssh-ed25519) trusted by known_hosts",
                                               "> USER tester (password)",
                                               "< authenticated",
                                               "> PUT /www/img/a.png",
                                               "< OK",
                                               "> PUT www/b.txt",
                                               "< OK",
                                               "> SSH disconnect",
                                               "Connection closed"};
    EXPECT_EQ(rec.lines, expected);
    EXPECT_EQ(readFile(server.path("www/img/a.png")), a);
    EXPECT_EQ(readFile(server.path("www/b.txt")), b);
    // Two stores but one connection and one login: the second Put reuses the first one's session.
    EXPECT_EQ(server.count("connect 127.0.0.1"), 1);
    EXPECT_EQ(server.count("password tester ok"), 1);
    // The dialogue names the login method, yet the password itself must not turn up in any
    // recorded line.
    EXPECT_EQ(rec.all().find(server.password()), std::string::npos);
}

// Every host key that nothing vouches for is refused after the key
// exchange: the server never sees the user name, let alone the password.
TEST_F(SftpTest, untrustedHostKey_refusedWithBothFingerprintsAndNothingSent) {
    TempDir keys;
    testsupport::MakeSshKey(keys.path(), "other");
    const std::string otherKey = testsupport::SshKeyFingerprint(keys / "other.pub");
    std::string otherLine = readFile(keys / "other.pub");
    // A public key file reads "type key comment". Cutting at the last space drops the comment and
    // the line end, which leaves text that can follow a host field in known_hosts.
    otherLine = otherLine.substr(0, otherLine.rfind(' '));
    // The server's own key as known_hosts holds it, without the host field.
    const std::string serverLine = server.knownHostsLine();
    // Drops everything up to the first space, because the @revoked line below brings its own host
    // pattern, "*".
    const std::string revokedLine = serverLine.substr(serverLine.find(' ') + 1);
    struct Case {
        const char* name;
        std::string knownHosts; // file contents
        std::string pin;
        ftp::TPeerTrust::TKind kind;
        std::string stored;
    };
    const std::string host = "[127.0.0.1]:" + std::to_string(server.port());
    // The stored fingerprint is expected just where another key is on record for this very host,
    // be it in known_hosts or as the pin. Unknown and revoked keys leave it empty.
    const std::vector<Case> cases = {
        {"not in known_hosts", "", "", ftp::TPeerTrust::tkHostKeyUnknown, ""},
        {"another host's key only", "[127.0.0.1]:1 " + otherLine + "\n", "",
         ftp::TPeerTrust::tkHostKeyUnknown, ""},
        {"known_hosts holds another key", host + " " + otherLine + "\n", "",
         ftp::TPeerTrust::tkHostKeyChanged, otherKey},
        {"pinned to another key", "", otherKey, ftp::TPeerTrust::tkHostKeyChanged, otherKey},
        // Revoked wins over a known_hosts entry and a pin alike.
        {"revoked in known_hosts",
         "@revoked * " + revokedLine + "\n" + server.knownHostsLine() + "\n",
         server.hostKeyFingerprint(), ftp::TPeerTrust::tkHostKeyRevoked, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new client for each row, so no trust result or pin carries over from the row before.
        ftp::TFtpClient c;
        c.HostName = client.HostName;
        c.UserName = client.UserName;
        c.PassWord = client.PassWord;
        // In a folder whose name the Windows ANSI code page cannot spell.
        c.KnownHostsFile = local.write("ü-dir 日本/known_hosts", k.knownHosts);
        c.TrustedHostKey = k.pin;
        EXPECT_FALSE(c.Connect());
        const ftp::TPeerTrust& t = c.PeerTrust();
        EXPECT_EQ(t.Kind, k.kind);
        EXPECT_EQ(t.HostKeyType, "ssh-ed25519");
        EXPECT_EQ(t.HostKeyFingerprint, server.hostKeyFingerprint());
        EXPECT_EQ(t.StoredFingerprint, k.stored);
        // A refused host key leaves the code at 0, unlike a refused password, which gives 530.
        EXPECT_EQ(c.LastResponseCode(), 0);
        const std::string advice = ftp::PeerTrustAdvice(t);
        EXPECT_NE(advice.find(server.hostKeyFingerprint()), std::string::npos) << advice;
        // The advice offers a TrustedHostKey= line to paste for an unknown key alone. For a
        // changed key that line would wave the new key through, so the advice shows both
        // fingerprints to compare instead.
        if (k.kind == ftp::TPeerTrust::tkHostKeyRevoked) {
            EXPECT_NE(c.ErrorMessage().find("revoked"), std::string::npos) << c.ErrorMessage();
            EXPECT_EQ(advice.find("TrustedHostKey="), std::string::npos) << advice;
        } else if (k.kind == ftp::TPeerTrust::tkHostKeyChanged) {
            EXPECT_NE(c.ErrorMessage().find("has changed"), std::string::npos) << c.ErrorMessage();
            EXPECT_NE(advice.find(otherKey), std::string::npos) << advice;
            EXPECT_EQ(advice.find("TrustedHostKey="), std::string::npos) << advice;
        } else {
            EXPECT_NE(advice.find("TrustedHostKey=" + server.hostKeyFingerprint()),
                      std::string::npos)
                << advice;
        }
    }
    expectNothingSent();
    // Each of the five rows opened its own connection, so the refusals came after reaching the
    // server and not from a failure to connect.
    EXPECT_EQ(server.count("connect 127.0.0.1"), static_cast<int>(cases.size()));
}

TEST_F(SftpTest, pinnedHostKey_acceptedWithoutKnownHosts) {
    // With known_hosts empty, the pin alone can vouch for the server.
    client.KnownHostsFile = local.write("known_hosts", "");
    client.TrustedHostKey = server.hostKeyFingerprint();
    ASSERT_TRUE(client.Connect()) << client.ErrorMessage();
    ASSERT_TRUE(put("a", "pinned", "/a.txt")) << client.ErrorMessage();
    EXPECT_TRUE(client.Quit());
    EXPECT_EQ(readFile(server.path("a.txt")), "pinned");
    // at(0) throws when no host key line was recorded, so the test fails there instead of reading
    // past the end.
    EXPECT_EQ(rec.with("< host key ").at(0), "< host key " + server.hostKeyFingerprint() +
                                                 " (ssh-ed25519) trusted by TrustedHostKey");
    // The file is read, never written.
    EXPECT_EQ(readFile(client.KnownHostsFile), "");
}

// The same fixture with one folder the server refuses to write to, which gives the permission case
// below.
class SftpLockedTest : public SftpTest {
protected:
    SftpLockedTest() : SftpTest({.readOnlyFolders = {"locked"}}) {}
};

// A refusal of the server names the SFTP status, maps to the FTP code that
// means the same, and leaves the connection usable; a missing folder is
// never created.
TEST_F(SftpLockedTest, refusedStore_statusShownAndConnectionGoesOn) {
    ASSERT_TRUE(client.Connect()) << client.ErrorMessage();
    struct Case {
        std::string remote, statusLine, text;
        int code;
    };
    const std::vector<Case> cases = {
        {"/missing/a.txt", "< SFTP status: no such file (2)", "No such file or folder", 550},
        {"/locked/a.txt", "< SFTP status: permission denied (3)", "Permission denied", 553},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.remote);
        EXPECT_FALSE(put("a", "x", k.remote));
        EXPECT_EQ(client.LastResponseCode(), k.code);
        EXPECT_NE(client.ErrorMessage().find(k.text), std::string::npos) << client.ErrorMessage();
        EXPECT_NE(client.ErrorMessage().find(k.remote), std::string::npos);
        // Checked before the next put() adds lines of its own: the status has to be the last thing
        // the refused store recorded.
        EXPECT_EQ(rec.lines.back(), k.statusLine);
        EXPECT_TRUE(client.Connected());
        // Both rounds store to the same path, so the second also replaces a file that is already
        // there.
        EXPECT_TRUE(put("b", "after", "/ok.txt")) << client.ErrorMessage();
    }
    EXPECT_TRUE(client.Quit());
    EXPECT_FALSE(std::filesystem::exists(server.path("missing")));
    EXPECT_FALSE(std::filesystem::exists(server.path("locked/a.txt")));
    EXPECT_EQ(readFile(server.path("ok.txt")), "after");
    // Two refusals and two good stores, all over the first connection: the client did not quietly
    // reconnect.
    EXPECT_EQ(server.count("connect 127.0.0.1"), 1);
}

TEST_F(SftpTest, wrongPasswordOrNoUser_refusedWithActionableText) {
    client.PassWord = "wrong";
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ(client.LastResponseCode(), 530);
    EXPECT_NE(client.ErrorMessage().find("refused for user tester"), std::string::npos)
        << client.ErrorMessage();
    EXPECT_EQ(rec.lines.back(), "< authentication failed");
    // The failed login left no connection, so the store fails too and the server logs no open.
    EXPECT_FALSE(put("a", "x", "/a.txt"));

    client.UserName.clear();
    // The missing name is caught by the client itself, as the message says, before it sends
    // anything.
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ(client.ErrorMessage(), "SFTP needs a user name; nothing was sent");
    EXPECT_EQ(server.count("open "), 0);
}

TEST_F(SftpTest, abortFromAnotherThread_endsALargeStoreAtOnce) {
    ASSERT_TRUE(client.Connect()) << client.ErrorMessage();
    // 256u << 20 is 268435456 bytes, enough that the store should still be running when Abort()
    // comes 200 ms in.
    client.LocalFileName = local.write("big", std::string(256u << 20, 'x'));
    client.HostFileName = "/big.bin";
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        client.Abort();
    });
    auto start = std::chrono::steady_clock::now();
    // An EXPECT and not an ASSERT: an ASSERT would return from the test before join(), and
    // destroying a thread that is still joinable ends the whole program.
    EXPECT_FALSE(client.Put());
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before the checks, so Abort() has returned by the time the client's message and state
    // are read.
    stopper.join();
    EXPECT_EQ(client.ErrorMessage(), "Aborted");
    // 200 ms of sleep plus at most one second for Put to notice and return.
    EXPECT_LT(took, std::chrono::milliseconds(200 + 1000));
    EXPECT_FALSE(client.Connected());
    // Abort ends the connection along with the transfer, so a further store needs a new Connect().
    EXPECT_FALSE(put("a", "x", "/a.txt"));
}

// An empty password logs in with the keys of the user's ssh-agent.
class SftpAgentTest : public ::testing::Test {};

TEST_F(SftpAgentTest, emptyPassword_logsInWithTheAgentsKey) {
    TempDir keys;
    const std::string pub = testsupport::MakeSshKey(keys.path(), "id");
    // The server accepts the public half of the key, while the agent below is given the private
    // half.
    std::string authorized = keys.write("authorized_keys", pub + "\n");
    SftpServer server({.password = "", .authorizedKeys = authorized});
    ftp::TFtpClient c;
    ftptest::Recorder rec;
    {
        // The agent lives as long as this block, so Connect() has to run inside it; the checks
        // after the block need no agent.
        testsupport::SshAgent agent(keys.path(), keys / "id");
        rec.attach(c);
        c.HostName = "sftp://" + server.hostPort();
        c.UserName = server.user();
        c.KnownHostsFile = server.knownHostsFile();
        TempDir local;
        c.LocalFileName = local.write("a", "by agent");
        c.HostFileName = "/a.txt";
        EXPECT_TRUE(c.Connect()) << c.ErrorMessage();
        EXPECT_TRUE(c.Put()) << c.ErrorMessage();
        EXPECT_TRUE(c.Quit());
    }
    EXPECT_EQ(readFile(server.path("a.txt")), "by agent");
    // The login line names the agent, which shows that the key was used and not an empty password.
    EXPECT_EQ(rec.with("> USER").at(0), "> USER tester (ssh-agent)");
}

} // namespace

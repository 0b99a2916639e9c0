// wendlemoor-sync as scripts and services meet it: its exit codes, its
// passwords from ~/.netrc and the secret store, and its end on a signal.
#include "headless_fixture.h"

#include "frontend/FrontEndCore.h"
#include "platform/SecretStore.h"
#include "tests/support/FtpServer.h"
#include "tests/support/ScriptedFtpPeer.h"
#include "tests/support/StoredSecrets.h"
#include "tests/support/TempDir.h"

#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <fstream>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using headlesstest::Home;
using headlesstest::RunSync;
using testsupport::FtpServer;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

std::string Section(const std::string& name, const std::string& host, const std::string& user,
                    const std::string& password, const std::string& local,
                    const std::string& remote, const std::string& mask = "*.*") {
    std::string s = "[" + name + "]\nHostname=" + host + "\nUsername=" + user + "\n";
    if (!password.empty())
        s += "Password=" + password + "\n";
    return s + "Localdir=" + local + "\nHostdir=" + remote + "\nFilename=" + mask + "\n";
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A tree of today's files: a first pass sends them all.
struct Site {
    TempDir dir{"wendlemoor-site"};
    Site() {
        dir.write("index.html", "<html/>");
        dir.write("img/logo.png", "png");
    }
};

} // namespace

TEST(HeadlessExit, startstopTellsHowThePassWent) {
    FtpServer server;
    fs::create_directories(server.path("www/img"));
    fs::create_directories(server.path("flat"));
    const std::string pw = server.password(), host = server.hostPort(), user = server.user();
    struct Row {
        const char* what;
        std::string ini; // sections for the site's folder, @ in place of it
        QStringList args;
        int code;
        std::string says;  // on standard output or error
        std::string why{}; // on standard error, without --verbose
    };
    const Row table[] = {
        {"all sent",
         Section("Site", host, user, pw, "@", "/www"),
         {"startstop"},
         0,
         "Sent 2 files"},
        {"first section without --config",
         Section("Other", host, user, pw, "@", "/www") +
             Section("Site", "127.0.0.1:1", "", "", "@", "/"),
         {"startstop"},
         0,
         "Sent 2 files"},
        {"a missing remote folder (img/ missing there)",
         Section("Site", host, user, pw, "@", "/flat"),
         {"--config", "site", "startstop"},
         1,
         "Remote folder missing : /flat/img/ (550 No such file or directory.)",
         "wendlemoor-sync: Sent 1 of 2 files: 1 owed, remote folder missing\n"},
        {"refused login",
         Section("Site", host, user, "wrong", "@", "/www"),
         {"startstop"},
         3,
         // The last pass promises no next try.
         "Sent none of 2 files: 2 owed, login refused\n",
         "wendlemoor-sync: Login refused by " + host +
             " (530 Authentication failed.): check the user name and password\n"},
        {"no server",
         Section("Site", "127.0.0.1:1", user, pw, "@", "/www"),
         {"startstop"},
         3,
         "Sent none of 2 files: 2 owed, connection refused",
         "wendlemoor-sync: Cannot connect to 127.0.0.1:1: connection refused; "},
        {"unknown configuration",
         Section("Site", host, user, pw, "@", "/www"),
         {"--config", "Nope", "startstop"},
         2,
         "Unknown configuration \"Nope\""},
        {"refused mask",
         Section("Site", host, user, pw, "@", "/www", "a/b"),
         {"startstop"},
         2,
         "Invalid filename specified"},
        {"no local folder",
         Section("Site", host, user, pw, "@/gone", "/www"),
         {"startstop"},
         2,
         "Local folder not found",
         "wendlemoor-sync: Local folder not found, nothing searched : "},
        {"unknown option",
         Section("Site", host, user, pw, "@", "/www"),
         {"--quiet", "startstop"},
         2,
         "unknown option --quiet"},
        {"no command",
         Section("Site", host, user, pw, "@", "/www"),
         {"--verbose"},
         2,
         "start or startstop is missing"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        Site site;
        Home home;
        std::string ini = row.ini;
        for (std::size_t at; (at = ini.find('@')) != std::string::npos;)
            ini.replace(at, 1, site.dir.path());
        home.writeIni(ini);
        const auto r = RunSync(home, row.args);
        EXPECT_EQ(r.code, row.code) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out + r.err, row.says)) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, row.why)) << r.err;
        if (row.code == 0) {
            EXPECT_EQ(r.err, "") << "nothing on standard error when all went";
        }
        // The password never shows, whatever the outcome.
        EXPECT_FALSE(Contains(r.out + r.err, pw));
        if (row.code == 0) {
            EXPECT_EQ(testsupport::readFile(server.path("www/img/logo.png")), "png");
        }
    }
}

TEST(HeadlessExit, verbosePutsTheDialogueMaskedOnStandardError) {
    FtpServer server;
    fs::create_directories(server.path("www/img"));
    Site site;
    Home home;
    home.writeIni(Section("Site", server.hostPort(), server.user(), server.password(),
                          site.dir.path(), "/www"));
    const auto quiet = RunSync(home, {"startstop"});
    EXPECT_EQ(quiet.code, 0);
    EXPECT_FALSE(Contains(quiet.err, "STOR")) << quiet.err;
    // Another target's state: its first pass sends everything again.
    Home other;
    other.writeIni(Section("Site", server.hostPort(), server.user(), server.password(),
                           site.dir.path(), "/www"));
    const auto r = RunSync(other, {"--verbose", "startstop"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "> PASS ****\n")) << r.err;
    EXPECT_TRUE(Contains(r.err, "> STOR /www/img/.logo.png.wendlemoor-part\n")) << r.err;
    EXPECT_TRUE(Contains(r.err, "> RNTO /www/img/logo.png\n")) << r.err;
    EXPECT_FALSE(Contains(r.err, server.password()));
    EXPECT_FALSE(Contains(r.out, "STOR")) << "pane 2 stays off standard output";
}

// What the fields hold is checked before anything is sent: a remote folder
// is normalised, one that climbs above where it starts is refused, and a
// password typed into the host field reaches no file name and no line.
TEST(HeadlessFields, remoteFolderNormalisedOrRefused_hostFieldSecretNowhere) {
    FtpServer server;
    fs::create_directories(server.path("www/img"));
    const std::string host = server.hostPort(), user = server.user(), pw = server.password();
    const std::string secret = "hunter2-in-the-host-field";
    struct Row {
        const char* what;
        std::string host, remote;
        int code;
        std::string says;
        std::string stor; // a command the server saw; "" when nothing may reach it
    };
    const Row table[] = {
        {"dot segments", host, "/www/./img/../", 0, "Sent 2 files",
         "RNTO /www/img/logo.png"},
        {"out of the first folder and back", host, "/www/../www/", 0, "Sent 2 files",
         "RNTO /www/index.html"},
        {"doubled slashes", host, "//www//", 0, "Sent 2 files", "RNTO /www/index.html"},
        {"a folder above the root", host, "/www/../../etc/", 2,
         "The remote folder /www/../../etc/ leads above the server's root folder", ""},
        {"a relative folder above the login folder", host, "www/../../", 2,
         "The remote folder www/../../ leads above the login folder", ""},
        {"a password in the host field", user + ":" + secret + "@" + host, "/www", 2,
         "The host field holds a user name or password before \"@\"", ""},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        Site site;
        Home home;
        home.writeIni(Section("Site", row.host, user, pw, site.dir.path(), row.remote));
        const std::size_t before = server.commands().size();
        const auto r = RunSync(home, {"startstop"});
        EXPECT_EQ(r.code, row.code) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out + r.err, row.says)) << r.out << r.err;
        EXPECT_FALSE(Contains(r.out + r.err, secret));
        const auto all = server.commands();
        const std::vector<std::string> commands(all.begin() + std::ptrdiff_t(before), all.end());
        if (row.stor.empty())
            EXPECT_TRUE(commands.empty()) << "nothing reached the server";
        else
            EXPECT_NE(std::find(commands.begin(), commands.end(), row.stor), commands.end())
                << row.stor;
        for (const auto& e : fs::recursive_directory_iterator(home.dir.path()))
            EXPECT_FALSE(Contains(e.path().string(), secret)) << e.path();
    }
}

// --ini takes only a regular file of a sane size that holds text, in a place
// only the user may change; anything else is a configuration error said in
// one line, at once (a FIFO never blocks, /dev/zero is not read for ever).
TEST(HeadlessIni, onlyASaneFileIsAConfiguration) {
    Home home;
    const std::string fifo = home.dir / "fifo.ini";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::mt19937 random(7);
    std::string noise(20 << 20, '\0');
    for (char& c : noise)
        c = char(random());
    const std::string big = home.dir.write("big.ini", noise);
    const std::string small = home.dir.write("small.ini", noise.substr(0, 64 << 10));
    const std::string shared = home.dir.mkdir("shared");
    const std::string loose = home.dir.write("shared/w.ini", "[Site]\nHostname=127.0.0.1:1\n");
    ::chmod(shared.c_str(), 0777);
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {"/dev/zero", "is not a regular file"},
        {fifo, "is not a regular file"},
        {big, "is larger than 16 MiB"},
        {small, "holds NUL bytes"},
        {loose, "its folder " + shared + " may be written by other users (mode 0777)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        QProcess child;
        child.setProcessEnvironment(home.env());
        child.start(WENDLEMOOR_SYNC_EXE, {"--ini", QString::fromStdString(c.path), "startstop"});
        ASSERT_TRUE(child.waitForStarted(10000));
        const auto r = headlesstest::Finish(child, 20000);
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(
            Contains(r.err, "wendlemoor-sync: The configuration file " + c.path + " " + c.reason))
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// ~/.netrc when neither the store nor the file has a password.
TEST(HeadlessNetrc, usedWhenPrivate_rightEntryChosen_refusedWhenOthersMayRead) {
    FtpServer server;
    fs::create_directories(server.path("www/img"));
    const auto owner = fs::perms::owner_read | fs::perms::owner_write;
    const auto shared = owner | fs::perms::group_read | fs::perms::others_read;
    struct Row {
        const char* what;
        std::string user; // Username of the configuration
        std::string netrc;
        fs::perms mode;
        int code;
        std::string says;
        std::string scheme = ""; // before the host field
    };
    const std::string good = "password \"s3cret pass\"";
    const Row table[] = {
        {"machine entry", "tester", "machine 127.0.0.1 login tester " + good + "\n", owner, 0,
         "Sent 2 files"},
        {"the entry for this host and login among others", "tester",
         "machine other.example login tester password wrong1\n"
         "machine 127.0.0.1 login someone password wrong2\n"
         "macdef init\ncd /tmp\n\n"
         "machine 127.0.0.1\n  login tester\n  " +
             good + "\ndefault login tester password wrong3\n",
         owner, 0, "Sent 2 files"},
        {"default entry, its login taken when the configuration has none", "",
         "machine other.example login x password y\ndefault login tester " + good + "\n", owner, 0,
         "Sent 2 files"},
        {"readable by group and others", "tester", "machine 127.0.0.1 login tester " + good + "\n",
         shared, 2, "group or others may read it"},
        {"no entry for the host", "tester", "machine other.example login tester " + good + "\n",
         owner, 3, "Login refused by "},
        {"a host written with a scheme matches its machine entry, not the default", "tester",
         "machine 127.0.0.1 login tester " + good + "\ndefault login tester password wrong\n",
         owner, 0, "Sent 2 files", "ftp://"},
        {"a macdef with CRLF line ends ends at its empty line", "tester",
         "machine other.example login tester password wrong1\r\n"
         "macdef init\r\ncd /tmp\r\n\r\n"
         "machine 127.0.0.1 login tester " +
             good + "\r\n",
         owner, 0, "Sent 2 files"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        Site site;
        Home home;
        home.writeIni(Section("Netrc" + std::to_string(::getpid()), row.scheme + server.hostPort(),
                              row.user, "", site.dir.path(), "/www"));
        home.writeNetrc(row.netrc, row.mode);
        const int logins = server.count("<- USER");
        const auto r = RunSync(home, {"startstop"});
        EXPECT_EQ(r.code, row.code) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out + r.err, row.says)) << r.out << r.err;
        if (row.code == 2) {
            EXPECT_EQ(server.count("<- USER"), logins) << "no login tried";
        }
        if (row.code == 0) {
            // Where the password came from, and nothing of a store that gave none.
            EXPECT_TRUE(Contains(r.out, " read from ~/.netrc\n")) << r.out;
            EXPECT_FALSE(Contains(r.out + r.err, "secret store")) << r.out << r.err;
        }
    }
}

// The store's entry comes first; ~/.netrc is not even read then.
TEST(HeadlessNetrc, storeEntryWinsOverNetrc) {
    if (!headlesstest::InThrowAwayKeyring())
        GTEST_SKIP() << "run inside the throw-away keyring by storeTests_inAThrowAwayKeyring";
    FtpServer server;
    fs::create_directories(server.path("www/img"));
    Site site;
    Home home;
    const std::string name = "Stored" + std::to_string(::getpid());
    home.writeIni(
        Section(name, server.hostPort(), server.user(), "wrong-in-file", site.dir.path(), "/www"));
    home.writeNetrc("default login tester password wrong\n", fs::perms::owner_all);
    const platform::SecretStore store("wendlemoor", 20s);
    const auto key = FrontEnd::PasswordKey(name, server.hostPort(), server.user());
    ASSERT_TRUE(key);
    ASSERT_EQ(store.Write(*key, server.password()).status, platform::SecretResult::Ok);
    const auto r = RunSync(home, {"startstop"});
    store.Remove(*key);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(server.count("<- PASS"), 1);
}

// A stored password opens what it was stored for and nothing else: an entry
// for this server under another port, user or scheme is not sent.
TEST(HeadlessNetrc, storeEntryOnlyForItsServerPortAndUser) {
    if (!headlesstest::InThrowAwayKeyring())
        GTEST_SKIP() << "run inside the throw-away keyring by storeTests_inAThrowAwayKeyring";
    FtpServer server;
    fs::create_directories(server.path("www/img"));
    const std::string name = "Keyed" + std::to_string(::getpid());
    const std::string hostPort = server.hostPort(), user = server.user();
    const std::string otherPort =
        "127.0.0.1:" + std::to_string(server.port() == 65535 ? 1 : server.port() + 1);
    const platform::SecretStore store("wendlemoor", 20s);
    const struct {
        const char* what;
        std::string host, user;
        int code;
    } rows[] = {
        {"another port", otherPort, user, 3},
        {"another user", hostPort, "someone", 3},
        {"another scheme", "ftpes://" + hostPort, user, 3},
        {"this server and user", hostPort, user, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Site site;
        Home home;
        home.writeIni(Section(name, hostPort, user, "", site.dir.path(), "/www"));
        const auto key = FrontEnd::PasswordKey(name, row.host, row.user);
        ASSERT_TRUE(key);
        ASSERT_EQ(store.Write(*key, server.password()).status, platform::SecretResult::Ok);
        const int logins = server.count("-> 230");
        const auto r = RunSync(home, {"startstop"});
        store.Remove(*key);
        EXPECT_EQ(r.code, row.code) << r.out << r.err;
        EXPECT_EQ(server.count("-> 230") - logins, row.code == 0 ? 1 : 0);
    }
}

// An entry an earlier version stored under the configuration's name alone
// does not say which server it was saved for (another file's [Default] may
// have named another): it is never sent, and the run says so.
TEST(HeadlessNetrc, earlierEntryOfTheNameIsNeverSent) {
    if (!headlesstest::InThrowAwayKeyring())
        GTEST_SKIP() << "run inside the throw-away keyring by storeTests_inAThrowAwayKeyring";
    FtpServer server;
    fs::create_directories(server.path("www/img"));
    Site site;
    Home home;
    const std::string name = "Default" + std::to_string(::getpid());
    ASSERT_TRUE(testsupport::StoreEarlierSecret("wendlemoor", name, server.password()));
    home.writeIni(Section(name, server.hostPort(), server.user(), "", site.dir.path(), "/www"));
    const auto r = RunSync(home, {"startstop"});
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_EQ(server.count("-> 230"), 0) << "logged in with the earlier entry";
    EXPECT_TRUE(Contains(r.out, "Password of " + name +
                                    " saved by an earlier version not used: it does not say which "
                                    "server it is for"))
        << r.out;
    EXPECT_TRUE(testsupport::EarlierSecretExists("wendlemoor", name)) << "left as it was";
}

TEST(HeadlessNetrc, storeTests_inAThrowAwayKeyring) {
    if (headlesstest::InThrowAwayKeyring())
        GTEST_SKIP() << "already inside";
    EXPECT_EQ(headlesstest::RunInThrowAwayKeyring(
                  "HeadlessNetrc.storeEntry*:HeadlessNetrc.earlierEntryOfTheNameIsNeverSent"),
              0);
}

// A kill, Ctrl-C or logout during a store: the pass ends, the connection
// is closed, the program exits 0, and the next start sends the file; no
// progress line goes to a pipe.
TEST(HeadlessSignal, eachSignalDuringAStalledStoreEndsTheRunWithStatus0) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        testsupport::ScriptedFtpPeer peer;
        testsupport::ScriptedFtpPeer::Action stall;
        stall.stallAfter = 64 * 1024;
        peer.on("STOR", stall);
        TempDir site{"wendlemoor-site"};
        site.write("big.bin", std::string(1 << 20, 'x'));
        Home home;
        home.writeIni(Section("Site", peer.hostPort(), "u", "pw", site.path(), "/"));
        QProcess child;
        headlesstest::StartSync(child, home, {"start"});
        ASSERT_TRUE(peer.waitFor("STOR", 1, 20000ms));
        // Long enough for the store to report progress, were it on a terminal.
        std::this_thread::sleep_for(1500ms);
        ::kill(pid_t(child.processId()), sig);
        const auto began = std::chrono::steady_clock::now();
        const auto r = headlesstest::Finish(child, 10000);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
        EXPECT_TRUE(Contains(r.out, "Sent none of 1 file: 1 owed")) << r.out;
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
        EXPECT_TRUE(peer.waitFor("STOR", 1));
        for (int i = 0; i < 100 && peer.connectionsEnded() < 1; ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(peer.connectionsEnded(), 1) << "the peer saw the connection end";
        EXPECT_EQ(peer.connections(), 1);

        // The file is still owed: the next start sends the rest of it.
        const auto next = RunSync(home, {"startstop"});
        EXPECT_EQ(next.code, 0) << next.out << next.err;
        EXPECT_TRUE(Contains(next.out, "Sending 1 file")) << next.out;
        const auto stored = peer.stored();
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_TRUE(stored[1].complete);
        EXPECT_EQ(stored[1].bytes.size(), (std::size_t(1) << 20) - 64 * 1024);
        EXPECT_EQ(peer.files()["/big.bin"], std::string(1 << 20, 'x'));
    }
}

// A signal while a store is moving: the store may finish, then the
// connection ends with QUIT and the other queued file stays owed.
TEST(HeadlessSignal, signalDuringAMovingStoreLetsItFinishAndEndsWithQuit) {
    testsupport::ScriptedFtpPeer peer;
    testsupport::ScriptedFtpPeer::Action slow;
    slow.paceBytes = 64 * 1024; // about half a second for the file
    slow.paceInterval = 100ms;
    peer.on("STOR", slow);
    TempDir site{"wendlemoor-site"};
    // Quiet for a while already: a store that ends is put in place at once.
    const auto quiet = std::chrono::system_clock::now() - 10s;
    site.write("a.bin", std::string(320 * 1024, 'a'), quiet);
    site.write("b.bin", std::string(320 * 1024, 'b'), quiet);
    Home home;
    home.writeIni(Section("Site", peer.hostPort(), "u", "pw", site.path(), "/"));
    QProcess child;
    headlesstest::StartSync(child, home, {"start"});
    ASSERT_TRUE(peer.waitFor("STOR", 1, 20000ms));
    ::kill(pid_t(child.processId()), SIGTERM);
    const auto r = headlesstest::Finish(child, 10000);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(peer.waitFor("QUIT", 1, 5000ms)) << "the connection ended with QUIT";
    EXPECT_EQ(peer.count("STOR"), 1);
    const auto stored = peer.stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].complete);
    EXPECT_EQ(stored[0].bytes.size(), std::size_t(320 * 1024));

    const auto next = RunSync(home, {"startstop"});
    EXPECT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_TRUE(Contains(next.out, "pending : ")) << next.out;
    EXPECT_EQ(peer.count("STOR"), 2);
}

// start keeps passing: a file written after the first pass goes with a later one.
TEST(HeadlessSignal, startRunsLaterPassesUntilTheSignal) {
    FtpServer server;
    fs::create_directories(server.path("www"));
    TempDir site{"wendlemoor-site"};
    site.write("first.txt", "1");
    Home home;
    home.writeIni(
        Section("Site", server.hostPort(), server.user(), server.password(), site.path(), "/www"));
    QProcess child;
    headlesstest::StartSync(child, home, {"start"});
    ASSERT_TRUE(server.waitFor("<- RNTO /www/first.txt", 1, 20000));
    ASSERT_TRUE(server.waitFor("-> 250 Renaming", 1, 20000));
    site.write("later.txt", "2");
    // In place on the server before the signal, which would cut it.
    EXPECT_TRUE(server.waitFor("-> 250 Renaming", 2, 20000));
    ::kill(pid_t(child.processId()), SIGTERM);
    const auto r = headlesstest::Finish(child, 10000);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "changed : later.txt")) << r.out;
    EXPECT_EQ(testsupport::readFile(server.path("www/later.txt")), "2");
}

// A file whose name no FTP command can carry is said and left out, and the
// status says that not everything was sent.
TEST(HeadlessExit, nameWithAControlCharacter_isWithheldAndTheStatusIs1) {
    FtpServer server;
    fs::create_directories(server.path("www"));
    TempDir site{"wendlemoor-site"};
    site.write("ok.txt", "ok");
    site.write("a\tb.txt", "tab");
    Home home;
    home.writeIni(
        Section("Site", server.hostPort(), server.user(), server.password(), site.path(), "/www"));
    const auto r = RunSync(home, {"startstop"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "not sent, the name holds a control character : a\\x09b.txt"))
        << r.out;
    EXPECT_EQ(r.err, "wendlemoor-sync: 1 file not sent: a name or the remote folder holds a "
                     "character no FTP command can carry\n");
    EXPECT_EQ(testsupport::readFile(server.path("www/ok.txt")), "ok");
    // Not sent by the next run either: it fails too, saying why.
    const auto again = RunSync(home, {"startstop"});
    EXPECT_EQ(again.code, 1) << again.out << again.err;
    EXPECT_TRUE(Contains(again.err, "1 file not sent: a name")) << again.err;
}

// A state that cannot be saved is said, and the run does not end with 0,
// whether startstop ends it or a signal ends start.
TEST(HeadlessExit, stateThatCannotBeSaved_isSaidAndTheStatusIsNot0) {
    FtpServer server;
    fs::create_directories(server.path("www/img"));
    Site site;
    Home home;
    home.writeIni(Section("Site", server.hostPort(), server.user(), server.password(),
                          site.dir.path(), "/www"));
    // Not even root can make a folder below a regular file.
    home.dir.write("blocked", "");
    QProcessEnvironment env = home.env();
    env.insert("XDG_STATE_HOME", QString::fromStdString(home.dir / "blocked"));
    for (const char* command : {"startstop", "start"}) {
        SCOPED_TRACE(command);
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(WENDLEMOOR_SYNC_EXE, {"--ini", QString::fromStdString(home.ini), command});
        ASSERT_TRUE(child.waitForStarted(10000));
        if (std::string(command) == "start") {
            ASSERT_TRUE(server.waitFor("-> 226 ", 4, 20000)) << server.log();
            ::kill(pid_t(child.processId()), SIGTERM);
        }
        const auto r = headlesstest::Finish(child);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, "the next start sends again what this run sent since its last "
                                    "save"))
            << r.out;
        EXPECT_EQ(testsupport::readFile(server.path("www/index.html")), "<html/>");
    }
}

// On a terminal, a long store shows a line of its progress on standard error
// (the piped runs above show none).
TEST(HeadlessProgress, onATerminalALongStoreShowsItsProgress) {
    testsupport::ScriptedFtpPeer peer;
    testsupport::ScriptedFtpPeer::Action slow;
    // 24 MiB at 8 MiB/s: long after the socket buffers have taken their share.
    slow.paceBytes = 1600 * 1024;
    slow.paceInterval = 200ms;
    slow.receiveBuffer = 16 * 1024;
    peer.on("STOR", slow);
    TempDir site{"wendlemoor-site"};
    site.write("big.bin", std::string(24 << 20, 'x'));
    Home home;
    home.writeIni(Section("Site", peer.hostPort(), "u", "pw", site.path(), "/"));
    // script(1) gives the program a terminal for its output.
    QProcess child;
    child.setProcessEnvironment(home.env());
    child.start("script", {"-qfec",
                           QString("'%1' --ini '%2' startstop")
                               .arg(WENDLEMOOR_SYNC_EXE, QString::fromStdString(home.ini)),
                           "/dev/null"});
    ASSERT_TRUE(child.waitForStarted(10000));
    const auto r = headlesstest::Finish(child);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "\rbig.bin ")) << r.out;
    EXPECT_TRUE(Contains(r.out, " left")) << r.out;
    // Cleared before the next line, which starts at the margin.
    EXPECT_TRUE(Contains(r.out, "\r\033[KSent 1 file")) << r.out;
}

// The target's history holds what standard output said, each line after its
// time; under the journal (JOURNAL_STREAM naming standard output) each line
// carries its priority, the reason at the error priority.
TEST(HeadlessHistory, historyBesideTheStateAndPrioritiesForTheJournal) {
    FtpServer server;
    fs::create_directories(server.path("www/img"));
    Site site;
    Home home;
    home.writeIni(
        Section("Site", server.hostPort(), server.user(), "wrong", site.dir.path(), "/www"));
    const auto r = RunSync(home, {"startstop"});
    ASSERT_EQ(r.code, 3) << r.out << r.err;
    std::string log;
    for (const auto& e : fs::directory_iterator(home.dir / ".local/state/wendlemoor"))
        if (e.path().extension() == ".log")
            log = testsupport::readFile(e.path().string());
    ASSERT_FALSE(log.empty());
    std::vector<std::string> logged;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        ASSERT_GT(line.size(), 20u);
        EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d $")
                        .match(QString::fromStdString(line.substr(0, 20)))
                        .hasMatch())
            << line;
        logged.push_back(line.substr(20));
    }
    EXPECT_EQ(logged, r.lines());
    EXPECT_FALSE(Contains(log, "wrong")) << "no password in the history";

    // As the unit runs it: the journal's stream is standard output.
    QProcess child;
    QProcessEnvironment env = home.env();
    child.setProcessEnvironment(env);
    child.start("sh",
                {"-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec \"$0\" \"$@\"",
                 WENDLEMOOR_SYNC_EXE, "--ini", QString::fromStdString(home.ini), "startstop"});
    const auto j = headlesstest::Finish(child);
    EXPECT_EQ(j.code, 3) << j.out << j.err;
    for (const auto& line : j.lines())
        EXPECT_EQ(line.rfind("<6>", 0), 0u) << line;
    EXPECT_TRUE(Contains(j.err, "<3>wendlemoor-sync: Login refused by ")) << j.err;
}

// compare sends what the server lacks, whatever the state says; --dry-run
// says what would go, sends nothing and keeps no state.
TEST(HeadlessCompare, compareSendsWhatTheServerLacksAndDryRunSendsNothing) {
    FtpServer server;
    fs::create_directories(server.path("www/img"));
    TempDir site{"wendlemoor-site"};
    const auto old = std::chrono::system_clock::now() - std::chrono::hours(72);
    site.write("index.html", "<html/>", old);
    site.write("img/logo.png", "png", old);
    std::ofstream(server.path("www/index.html")) << "<html/>";
    Home home;
    home.writeIni(Section("Site", server.hostPort(), server.user(), server.password(), site.path(),
                          "/www"));

    const auto dry = RunSync(home, {"--dry-run", "compare"});
    EXPECT_EQ(dry.code, 0) << dry.out << dry.err;
    EXPECT_TRUE(Contains(dry.out, "Comparing with the server's files: a file it lacks")) << dry.out;
    EXPECT_FALSE(Contains(dry.out, "First search, searching all modified files today")) << dry.out;
    EXPECT_TRUE(Contains(dry.out, "would send : img/logo.png\n")) << dry.out;
    EXPECT_FALSE(Contains(dry.out, "would send : index.html")) << dry.out;
    EXPECT_TRUE(Contains(dry.out, "Dry run: 1 files would be sent, nothing was sent")) << dry.out;
    EXPECT_FALSE(fs::exists(server.path("www/img/logo.png")));
    EXPECT_EQ(server.count("<- STOR"), 0);
    EXPECT_FALSE(fs::exists(home.dir / ".local/state/wendlemoor") &&
                 !fs::is_empty(home.dir / ".local/state/wendlemoor") &&
                 std::any_of(fs::directory_iterator(home.dir / ".local/state/wendlemoor"),
                             fs::directory_iterator{}, [](const fs::directory_entry& e) {
                                 return e.path().extension() == ".state";
                             }))
        << "a dry run keeps no state";

    // A plain first pass sends only today's files: none here.
    const auto first = RunSync(home, {"startstop"});
    EXPECT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_FALSE(fs::exists(server.path("www/img/logo.png")));
    // compare, with a state now: what the server lacks goes.
    const auto r = RunSync(home, {"compare"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Comparing with the server's files: a file it lacks, holds in "
                                "another size or holds older is to be sent, as is one changed "
                                "since "))
        << r.out;
    EXPECT_FALSE(Contains(r.out, "Older files are not sent now")) << r.out;
    EXPECT_TRUE(Contains(r.out, "changed : img/logo.png")) << r.out;
    EXPECT_TRUE(Contains(r.out, "The server holds 1 files in 2 folders under /www/")) << r.out;
    EXPECT_EQ(testsupport::readFile(server.path("www/img/logo.png")), "png");
    EXPECT_EQ(server.count("<- RNTO /www/index.html"), 0);
}

// What a resume needs is on disk before a large store begins: a kill part-way
// does not lose it, and the next run sends only the rest.
TEST(HeadlessResume, aKilledRunsLargeStoreIsResumedByTheNextRun) {
    testsupport::ScriptedFtpPeer peer;
    testsupport::ScriptedFtpPeer::Action stall;
    stall.stallAfter = 4 << 20;
    peer.on("STOR", stall);
    TempDir site{"wendlemoor-site"};
    std::string big(12 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char((i * 7 + i / 65536) & 0xff);
    site.write("big.bin", big, std::chrono::system_clock::now() - 10s);
    Home home;
    home.writeIni(Section("Site", peer.hostPort(), "u", "pw", site.path(), "/"));
    QProcess child;
    headlesstest::StartSync(child, home, {"startstop"});
    ASSERT_TRUE(peer.waitFor("STOR", 1, 20000ms));
    for (int i = 0; i < 1500 && peer.files()["/.big.bin.wendlemoor-part"].size() < (4u << 20); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(peer.files()["/.big.bin.wendlemoor-part"].size(), 4u << 20)
        << testing::PrintToString(peer.commands());
    ::kill(pid_t(child.processId()), SIGKILL);
    child.waitForFinished(10000);
    EXPECT_EQ(peer.files().count("/big.bin"), 0u) << "nothing under the final name";

    const auto next = RunSync(home, {"startstop"});
    EXPECT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_TRUE(Contains(next.out, "resumed at byte 4194304 of 12582912 : big.bin")) << next.out;
    EXPECT_EQ(peer.files()["/big.bin"], big);
    EXPECT_EQ(peer.stored().back().bytes.size(), big.size() - (4u << 20));
}

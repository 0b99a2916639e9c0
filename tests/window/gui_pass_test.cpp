// Whole passes against a real FTP server: what is sent, where it lands, what
// each pane says.
#include "gui_fixture.h"

#include "platform/Paths.h"
#include "tests/support/FtpServer.h"

#include <QDir>
#include <QLabel>

#include <chrono>
#include <filesystem>
#include <future>

using guitest::Window;
using std::chrono::hours;
using std::chrono::system_clock;

namespace {

system_clock::time_point DaysAgo(int days) {
    return system_clock::now() - hours(24 * days + 6);
}

// Bytes that text mode would alter.
const std::string kBinary = std::string("PNG\r\n\x1a\n\0\xff\r", 11) + std::string(70000, '\n');

} // namespace

class Pass : public ::testing::Test {
protected:
    testsupport::FtpServer server;
    testsupport::TempDir local{"wendlemoor-site"};
    Window w{{}, 0.01};
    int seen1 = 0; // pane-1 lines already looked at

    void SetUp() override {
        std::filesystem::create_directories(server.path("www"));
        w.fill(server.hostPort(), server.user(), server.password(), local.path(), "/www/");
    }

    // One pass through "Start && Stop"; returns the pane-1 lines it added.
    QStringList runOnePass() {
        w.button("Button3")->click();
        EXPECT_TRUE(w.waitIdle());
        EXPECT_FALSE(w.form->Running());
        const QStringList all = w.pane(1);
        const QStringList added = all.mid(seen1);
        seen1 = int(all.size());
        return added;
    }

    std::string onServer(const std::string& rel) const {
        const std::string path = server.path("www/" + rel);
        return std::filesystem::exists(path) ? testsupport::readFile(path) : "<absent>";
    }
};

TEST_F(Pass, roadOfOneFile) {
    std::filesystem::create_directories(server.path("www/img"));
    local.write("img/old.png", "old", DaysAgo(1));
    EXPECT_EQ(runOnePass(), QStringList({"First search, searching all modified files today",
                                         guitest::kFirstPassHint, "Nothing to send"}));
    EXPECT_EQ(w.pane(2), QStringList()); // nothing queued: no connection

    local.write("img/logo.png", kBinary);
    w.form->Engine().Options.PauseScale = 1000; // keep the timer armed to look at it
    w.button("Button2")->click();
    ASSERT_TRUE(guitest::WaitUntil([&] { return w.form->Timer1.isActive(); }));
    ASSERT_TRUE(w.waitIdle());
    EXPECT_EQ(w.pane(1).mid(seen1),
              QStringList({"changed : " + QDir::toNativeSeparators("img/logo.png"),
                           "Sending 1 file", "Sent 1 file"}));
    EXPECT_EQ(w.child<QLabel>("Label6")->text(), "2 files");
    EXPECT_EQ(w.form->Timer1.interval(), 1000 * 1000);
    EXPECT_EQ(onServer("img/logo.png"), kBinary);
    EXPECT_EQ(onServer("img/old.png"), "<absent>");

    // The connection waits for the next pass while synchronization is on;
    // switching off ends it.
    EXPECT_EQ(server.count("<- QUIT"), 0);
    w.button("Button2")->click();
    ASSERT_TRUE(server.waitFor("<- QUIT"));
    // Under a temporary name, checked, then renamed over the final name.
    std::vector<std::string> wanted = {"USER tester",
                                       "TYPE I",
                                       "STOR /www/img/.logo.png.wendlemoor-part",
                                       "SIZE /www/img/.logo.png.wendlemoor-part",
                                       "RNFR /www/img/.logo.png.wendlemoor-part",
                                       "RNTO /www/img/logo.png",
                                       "QUIT"};
    std::size_t next = 0;
    for (const auto& c : server.commands())
        if (next < wanted.size() && c == wanted[next])
            ++next;
    EXPECT_EQ(next, wanted.size());
}

TEST_F(Pass, firstPassSendsTodaysFilesThenLaterPassesSendChangesAndNewOldFiles) {
#ifdef _WIN32
    GTEST_SKIP() << "a.txt and A.TXT side by side: Windows names them the same file";
#endif
    for (const char* dir : {"www/sub", "www/sub/deep"})
        std::filesystem::create_directories(server.path(dir));
    local.write("a.txt", "a1");
    local.write("A.TXT", "A1"); // another file on this file system
    local.write("sub/b.txt", "b1");
    local.write("old.txt", "old1", DaysAgo(2));
    local.write("sub/deep/c.txt", "c1", DaysAgo(2));

    QStringList first = runOnePass();
    first.sort();
    EXPECT_EQ(first, QStringList({"First search, searching all modified files today",
                                  guitest::kFirstPassHint, "Sending 3 files", "Sent 3 files",
                                  "changed : A.TXT",
                                  "changed : a.txt", "changed : sub/b.txt"}));
    EXPECT_EQ(onServer("a.txt"), "a1");
    EXPECT_EQ(onServer("A.TXT"), "A1");
    EXPECT_EQ(onServer("sub/b.txt"), "b1");
    EXPECT_EQ(onServer("old.txt"), "<absent>");
    EXPECT_EQ(onServer("sub/deep/c.txt"), "<absent>");
    EXPECT_FALSE(w.form->Pass().FirstSearch);

    local.write("old.txt", "old2");                           // written again
    local.write("sub/copied.txt", "cp", DaysAgo(3));          // copied in with an old stamp
    local.write("sub/deep/c.txt", "c0-restored", DaysAgo(5)); // replaced by an older copy
    QStringList later = runOnePass();
    later.sort();
    EXPECT_EQ(later, QStringList({"Sending 3 files", "Sent 3 files", "changed : old.txt",
                                  "changed : sub/copied.txt", "changed : sub/deep/c.txt"}));
    EXPECT_EQ(onServer("old.txt"), "old2");
    EXPECT_EQ(onServer("sub/copied.txt"), "cp");
    EXPECT_EQ(onServer("sub/deep/c.txt"), "c0-restored");
    EXPECT_EQ(server.count("RNTO /www/a.txt"), 1); // unchanged files are not sent again

    // Nothing changed: no connection, and Start & Stop ends with its result.
    EXPECT_EQ(runOnePass(), QStringList({"Nothing to send"}));
    auto* label6 = w.child<QLabel>("Label6");
    EXPECT_EQ(label6->text(), "6 files");
    // Right-justified: a longer count grows to the left, never cut off.
    EXPECT_EQ(label6->geometry().right() + 1, 544 + 27);
    EXPECT_GE(label6->width(), label6->sizeHint().width());
}

TEST_F(Pass, missingRemoteFolderFailsThatFileOnlyUntilTheFolderIsMade) {
    local.write("x.txt", "x");
    local.write("nosuch/y.txt", "y");
    local.write("z.txt", "z");
    QStringList lines = runOnePass();
    EXPECT_EQ(lines.size(), 8) << lines.join("|").toStdString();
    EXPECT_TRUE(lines.contains("Sending 3 files"));
    const QString missing = "Remote folder missing : /www/nosuch/ (550 No such file or "
                            "directory.); its files wait and are tried again at growing delays. "
                            "Make it on the server, or set CreateFolders=1 in the configuration "
                            "section to have missing folders made";
    EXPECT_TRUE(lines.contains(missing)) << lines.join("|").toStdString();
    EXPECT_EQ(lines.last(), "Sent 2 of 3 files: 1 owed, remote folder missing");
    EXPECT_EQ(onServer("x.txt"), "x");
    EXPECT_EQ(onServer("z.txt"), "z");
    EXPECT_FALSE(std::filesystem::exists(server.path("www/nosuch"))); // not made without the key
    const QString p2 = w.pane(2).join('\n');
    EXPECT_TRUE(p2.contains("550")) << p2.toStdString();

    // Owed: Start & Stop tries it again at once, counting the cause it said
    // before; once the folder is made on the server it goes. The pending
    // line names it in the system's spelling.
    const QString pending = QString("pending : nosuch") + QChar(platform::PathDelim) + "y.txt";
    lines = runOnePass();
    ASSERT_EQ(lines.size(), 3) << lines.join("|").toStdString();
    EXPECT_EQ(lines.mid(0, 2), QStringList({pending, "Sending 1 file"}));
    EXPECT_TRUE(lines[2].startsWith("Sent none of 1 file: 1 owed, remote folder missing (2nd time "
                                    "since "))
        << lines[2].toStdString();
    std::filesystem::create_directories(server.path("www/nosuch"));
    lines = runOnePass();
    ASSERT_EQ(lines.size(), 4) << lines.join("|").toStdString();
    EXPECT_EQ(lines.mid(0, 2), QStringList({pending, "Sending 1 file"}));
    EXPECT_TRUE(lines[2].startsWith("Cleared: remote folder missing (2 times since "))
        << lines[2].toStdString();
    EXPECT_EQ(lines[3], "Sent 1 file");
    EXPECT_EQ(onServer("nosuch/y.txt"), "y");
}

TEST_F(Pass, stopDuringTheSearchOfALaterPassLosesNothing) {
    local.write("f.txt", "f1", DaysAgo(1));
    local.write("e.txt", "e", DaysAgo(1));
    EXPECT_EQ(runOnePass().size(), 3); // records both, sends nothing

    local.write("f.txt", "f2");
    local.write("g.txt", "g", DaysAgo(4)); // first seen by the pass that gets stopped
    // The pass thread waits at its first entry until Stop has been pressed.
    std::promise<void> stopped;
    std::shared_future<void> stoppedSeen = stopped.get_future().share();
    w.form->Engine().Options.EntryHook = [stoppedSeen](const std::string&, const std::string&) {
        stoppedSeen.wait();
    };
    w.button("Button2")->click();
    w.button("Button2")->click();
    stopped.set_value();
    ASSERT_TRUE(w.waitIdle());
    w.form->Engine().Options.EntryHook = nullptr;
    EXPECT_EQ(onServer("f.txt"), "<absent>");
    EXPECT_EQ(onServer("g.txt"), "<absent>");
    seen1 = int(w.pane(1).size());

    QStringList lines = runOnePass();
    lines.sort();
    EXPECT_EQ(lines, QStringList({"Sending 2 files", "Sent 2 files", "changed : f.txt",
                                  "changed : g.txt"}));
    EXPECT_EQ(onServer("f.txt"), "f2");
    EXPECT_EQ(onServer("g.txt"), "g");
}

TEST_F(Pass, fileWrittenJustAfterAPassStartedIsSentByTheNext) {
    local.write("f.txt", "f1", DaysAgo(1));
    runOnePass();
    // Within the same two seconds as that pass's start: a packed time would
    // not be later than it.
    const auto start = system_clock::time_point(std::chrono::nanoseconds(w.form->Pass().PassStart));
    local.write("late.txt", "late", start + std::chrono::milliseconds(1));
    local.write("f.txt", "f2", start + std::chrono::milliseconds(1));
    QStringList lines = runOnePass();
    lines.sort();
    EXPECT_EQ(lines, QStringList({"Sending 2 files", "Sent 2 files", "changed : f.txt",
                                  "changed : late.txt"}));
    EXPECT_EQ(onServer("f.txt"), "f2");
}

TEST(PassCommandLine, startstopRunsOnePassAndSwitchesOffWithTheWindowOpen) {
    testsupport::FtpServer server;
    testsupport::TempDir local{"wendlemoor-site"};
    std::filesystem::create_directories(server.path("www"));
    local.write("index.html", "<html/>");
    const std::string ini = "[Default]\nHostname=" + server.hostPort() +
                            "\nUsername=" + server.user() + "\nPassword=" + server.password() +
                            "\nLocaldir=" + local.path() + "\nHostdir=/www/\nFilename=*.*\n";
    Window w({"StartStop"}, 0.01, ini);
    w.form->show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return !w.form->Running(); }));
    ASSERT_TRUE(w.waitIdle());
    EXPECT_EQ(testsupport::readFile(server.path("www/index.html")), "<html/>");
    EXPECT_EQ(w.pane(1).last(), "Sent 1 file");
    EXPECT_EQ(Gui::WithoutMnemonic(w.button("Button2")->text()), "Start");
    EXPECT_TRUE(w.button("Button3")->isEnabled());
    EXPECT_FALSE(w.form->Timer1.isActive());
    EXPECT_TRUE(w.form->isVisible());
    EXPECT_TRUE(w.errors.empty());
}

TEST(PassShutdown, closingTheWindowDuringAPassStopsItFirst) {
    testsupport::FtpServer server;
    testsupport::TempDir local{"wendlemoor-site"};
    for (int i = 0; i < 50; ++i)
        local.write("f" + std::to_string(i) + ".txt", std::string(1000, 'x'));
    Window w{{}, 0.01};
    w.fill(server.hostPort(), server.user(), server.password(), local.path(), "/");
    w.form->show();
    w.button("Button2")->click();
    ASSERT_TRUE(guitest::WaitUntil([&] { return w.pane(1).size() > 3; }));
    w.form->close(); // waits for the pass thread, pumping events
    EXPECT_FALSE(w.form->PassActive());
    EXPECT_FALSE(w.form->Running());
    w.form.reset(); // nothing of the pass may outlive the window
    QCoreApplication::processEvents();
}

// A field without password takes the login of ~/.netrc, as wendlemoor-sync
// does; a file others may read is refused, said once, and nothing of it used.
TEST(PassNetrc, emptyPasswordField_logsInWithTheNetrcEntry_aReadableFileIsRefusedOnce) {
    testsupport::FtpServer server;
    std::filesystem::create_directories(server.path("www"));
    testsupport::TempDir local{"wendlemoor-site"}, home{"wendlemoor-home"};
    const std::string netrc = home / ".netrc";
    guitest::WriteFile(netrc, "machine other.example login tester password wrong\n"
                              "machine 127.0.0.1 login " +
                                  server.user() + " password \"" + server.password() + "\"\n");
    std::filesystem::permissions(netrc, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::owner_write);
    Window w{{}, 0.01, {}, netrc};
    w.fill(server.hostPort(), server.user(), "", local.path(), "/www/");
    local.write("a.txt", "first");
    w.button("Button3")->click();
    ASSERT_TRUE(w.waitIdle());
    EXPECT_EQ(testsupport::readFile(server.path("www/a.txt")), "first");
    EXPECT_TRUE(w.pane(2).contains(QStringLiteral("> PASS ****"))) << w.pane(2).join('\n').toStdString();
#ifdef _WIN32
    return; // no group or others to read it: the profile folder's ACL keeps them out
#endif

    std::filesystem::permissions(netrc, std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
    local.write("b.txt", "second");
    for (int pass = 0; pass < 2; ++pass) {
        w.button("Button3")->click();
        ASSERT_TRUE(w.waitIdle());
    }
    EXPECT_FALSE(std::filesystem::exists(server.path("www/b.txt")));
    int refusals = 0;
    for (const QString& line : w.pane(1))
        refusals += line.contains(QStringLiteral(".netrc")) ? 1 : 0;
    EXPECT_EQ(refusals, 1) << w.pane(1).join('\n').toStdString();
}

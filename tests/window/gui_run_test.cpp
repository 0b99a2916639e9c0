// Switching synchronization on and off in each state of a pass, the error box
// for refused search settings, and the order of lines from the pass thread.
#include "gui_fixture.h"

#include "tests/support/FtpServer.h"
#include "tests/support/ScriptedFtpPeer.h"

#include <QDir>
#include <QLabel>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>

using guitest::Window;
using std::chrono::hours;
using std::chrono::system_clock;

namespace {

const auto kYesterday = [] { return system_clock::now() - hours(30); };

int CountStartingWith(const QStringList& lines, const QString& prefix) {
    int n = 0;
    for (const auto& l : lines)
        n += l.startsWith(prefix) ? 1 : 0;
    return n;
}

} // namespace

TEST(RunControl, refusedFolderOrMaskShowsTheSearchMessageAndSwitchesOffSayingWhy) {
    struct Row {
        const char* local;
        const char* mask;
    };
    const Row table[] = {
        {"/tmp/site*", "*.*"},
        {"/tmp/si?e", "*.*"},
        {nullptr, "sub/*.txt"}, // a mask with a folder part
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.local ? row.local : "") + " " + row.mask);
        testsupport::TempDir local;
        const std::string folder = row.local ? row.local : local.path();
        // The component's own message is what the box must show.
        std::string expected;
        try {
            FindFile::TFindFile probe;
            probe.SetLocation(folder);
            probe.SetFilename(row.mask);
        } catch (const FindFile::EFindFileError& e) {
            expected = e.what();
        }
        ASSERT_FALSE(expected.empty());

        Window w;
        w.fill("127.0.0.1:1", "u", "p", folder, "/", row.mask);
        w.button("Button2")->click();
        ASSERT_EQ(w.errors.size(), 1u);
        EXPECT_EQ(w.errors[0].toStdString(), expected);
        // Never "on" with nothing scheduled: off, and pane 1 says why.
        EXPECT_FALSE(w.form->Running());
        EXPECT_EQ(Gui::WithoutMnemonic(w.button("Button2")->text()), "Start");
        EXPECT_TRUE(w.button("Button3")->isEnabled());
        EXPECT_FALSE(w.form->PassActive());
        EXPECT_FALSE(w.form->Timer1.isActive());
        ASSERT_EQ(w.pane(1).size(), 1);
        EXPECT_TRUE(w.pane(1)[0].startsWith("Synchronization switched off: "))
            << w.pane(1)[0].toStdString();
    }
}

// One server, one local tree, a window filled for them.
class Run : public ::testing::Test {
protected:
    testsupport::FtpServer server;
    testsupport::TempDir local{"wendlemoor-site"};
    Window w{{}, 1.0};

    void SetUp() override {
        std::filesystem::create_directories(server.path("www"));
        w.fill(server.hostPort(), server.user(), server.password(), local.path(), "/www/");
    }
};

TEST_F(Run, stopWhileWaitingLetsTheTimerFireForNothing) {
    local.write("a.txt", "a");
    w.form->Engine().Options.PauseScale = 1000; // the timer stays armed while we look
    w.button("Button2")->click();
    ASSERT_TRUE(guitest::WaitUntil([&] { return w.form->Timer1.isActive(); }));
    ASSERT_TRUE(w.waitIdle());
    EXPECT_TRUE(w.button("Button3")->isEnabled()); // the first pass thread has ended
    EXPECT_EQ(w.form->Timer1.interval(), 1000 * 1000);

    w.button("Button2")->click();
    EXPECT_FALSE(w.form->Running());
    EXPECT_EQ(Gui::WithoutMnemonic(w.button("Button2")->text()), "Start");
    const QStringList before = w.pane(1);
    w.form->Timer1.setInterval(1);
    ASSERT_TRUE(guitest::WaitUntil([&] { return !w.form->Timer1.isActive(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.form->PassActive());
    EXPECT_EQ(w.pane(1), before);
    EXPECT_EQ(server.count("RNTO /www/a.txt"), 1);
}

TEST_F(Run, stopDuringTheSearchUploadsNothing) {
    for (int i = 0; i < 5; ++i)
        local.write("f" + std::to_string(i) + ".txt", "x");
    // The pass thread waits at its first entry until Stop has been pressed:
    // still searching, however the threads are scheduled.
    std::promise<void> stopped;
    std::shared_future<void> stoppedSeen = stopped.get_future().share();
    w.form->Engine().Options.EntryHook = [stoppedSeen](const std::string&, const std::string&) {
        stoppedSeen.wait();
    };
    w.button("Button2")->click();
    EXPECT_FALSE(w.button("Button3")->isEnabled());
    w.button("Button2")->click();
    EXPECT_EQ(Gui::WithoutMnemonic(w.button("Button2")->text()), "Start");
    EXPECT_TRUE(w.form->PassActive());
    EXPECT_FALSE(w.button("Button3")->isEnabled()); // until the thread ends
    stopped.set_value();
    ASSERT_TRUE(w.waitIdle());
    w.form->Engine().Options.EntryHook = nullptr;
    EXPECT_TRUE(w.button("Button3")->isEnabled());
    EXPECT_EQ(CountStartingWith(w.pane(1), "Sending"), 0);
    EXPECT_TRUE(w.pane(2).isEmpty()); // no connection at all
    EXPECT_FALSE(w.form->Timer1.isActive());
    EXPECT_TRUE(w.form->Pass().FirstSearch); // an aborted pass commits nothing

    // The next pass is still a first pass and sends everything.
    w.button("Button3")->click();
    ASSERT_TRUE(w.waitIdle());
    const QStringList p1 = w.pane(1);
    const qsizetype second = p1.lastIndexOf("First search, searching all modified files today");
    ASSERT_GT(second, 0);
    EXPECT_EQ(CountStartingWith(p1.mid(second), "changed : "), 5);
    EXPECT_EQ(p1.last(), "Sent 5 files");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(testsupport::readFile(server.path("www/f" + std::to_string(i) + ".txt")), "x");
}

TEST_F(Run, stopAfterTheLastEntryStillUploadsNothing) {
    // One entry: the pass thread waits at it until Stop has been pressed, so
    // Stop comes after the search has seen everything but before it completes.
    local.write("only.txt", "x");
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
    EXPECT_EQ(CountStartingWith(w.pane(1), "Sending"), 0) << w.pane(1).join("|").toStdString();
    EXPECT_EQ(server.count("STOR"), 0);
    EXPECT_TRUE(w.form->Pass().FirstSearch);
}

TEST_F(Run, linesOfThePassThreadArriveInOrderInEachPane) {
    std::filesystem::create_directories(server.path("www/sub"));
    local.write("a.txt", "1");
    local.write("sub/b.txt", "2");
    local.write("old.txt", "3", kYesterday());
    w.button("Button3")->click();
    ASSERT_TRUE(w.waitIdle());

    const QStringList p1 = w.pane(1);
    ASSERT_EQ(p1.size(), 6) << p1.join("|").toStdString();
    EXPECT_EQ(p1[0], "First search, searching all modified files today");
    EXPECT_EQ(p1[1], guitest::kFirstPassHint);
    EXPECT_TRUE(p1.contains("changed : a.txt"));
    EXPECT_TRUE(p1.contains("changed : " + QDir::toNativeSeparators("sub/b.txt")));
    EXPECT_EQ(p1[4], "Sending 2 files");
    EXPECT_EQ(p1[5], "Sent 2 files");
    EXPECT_EQ(w.child<QLabel>("Label6")->text(), "3 files");

    // Pane 2 shows the dialogue in the order it happened.
    const QStringList p2 = w.pane(2);
    const QString text = p2.join('\n');
    const char* order[] = {"> USER ",      "> PASS ",      "> TYPE I",
                           "> STOR /www/", "> STOR /www/", "> QUIT"};
    qsizetype at = 0;
    for (const char* step : order) {
        SCOPED_TRACE(step);
        const qsizetype found = text.indexOf(QString::fromLatin1(step), at);
        ASSERT_GE(found, 0) << text.toStdString();
        at = found + 1;
    }
    EXPECT_TRUE(text.contains("> PASS ****"));
    EXPECT_FALSE(text.contains(QString::fromStdString(server.password())));
    EXPECT_FALSE(w.form->Running());
}

TEST(RunStall, stopDuringTheUploadFailsTheRestAndASecondStartWaitsForThePass) {
    testsupport::ScriptedFtpPeer peer;
    testsupport::TempDir local{"wendlemoor-site"};
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        local.write(name, name);
    testsupport::ScriptedFtpPeer::Action stall;
    stall.withholdFinal = true; // the first store never completes
    peer.on("STOR", stall);
    Window w{{}, 0.01};
    w.fill(peer.hostPort(), "u", "pw", local.path(), "/");
    // Without the abort the stalled store would outlast every wait below.
    w.form->Engine().Options.FtpTimeout = 600;

    w.button("Button2")->click();
    ASSERT_TRUE(guitest::WaitUntil([&] { return peer.count("STOR") == 1; }));
    w.button("Button2")->click(); // Stop, mid-store
    EXPECT_FALSE(w.form->Running());
    w.button("Button2")->click(); // Start again at once
    EXPECT_TRUE(w.form->Running());
    EXPECT_TRUE(w.form->PassActive()); // still the first pass

    // The stopped pass logs its failures and ends; only then does the new one run.
    ASSERT_TRUE(
        guitest::WaitUntil([&] { return CountStartingWith(w.pane(1), "Sent ") == 2; },
                           std::chrono::seconds(20)));
    const QStringList p1 = w.pane(1);
    const qsizetype firstDone = p1.indexOf("Sent none of 3 files: 3 owed");
    ASSERT_GE(firstDone, 0) << p1.join("|").toStdString();
    EXPECT_LT(p1.indexOf("Sending 3 files"), firstDone);
    // The files Stop cut off are owed, and the next pass sends them.
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        EXPECT_TRUE(p1.mid(firstDone).contains(QString("pending : ") + name)) << name;
    EXPECT_EQ(p1.last(), "Sent 3 files");
    std::set<std::string> sent;
    for (const auto& [name, bytes] : peer.files())
        if (bytes == name.substr(1))
            sent.insert(name);
    EXPECT_EQ(sent, (std::set<std::string>{"/a.txt", "/b.txt", "/c.txt"}));
    EXPECT_EQ(peer.count("STOR"), 4);

    w.button("Button2")->click();
    ASSERT_TRUE(w.waitIdle());
}

TEST(RunBackToBack, aTimerFiringWhileThePassThreadRunsStartsTheNextPassAfterIt) {
    // The timer is armed just before the pass thread ends; when it fires
    // first, the next pass must wait for that thread.
    testsupport::TempDir local{"wendlemoor-site"};
    local.write("a.txt", "a");
    Window w{{}, 1000.0};
    w.fill("127.0.0.1:1", "u", "p", local.path(), "/"); // refused at once
    w.button("Button2")->click();
    ASSERT_TRUE(w.form->PassActive()); // no events processed: the thread cannot have ended
    w.form->Timer1Timer();
    ASSERT_TRUE(guitest::WaitUntil([&] { return w.pane(1).size() >= 6; }));
    ASSERT_TRUE(w.waitIdle());
    const QStringList p1 = w.pane(1);
    ASSERT_EQ(p1.size(), 6) << p1.join("|").toStdString();
    // The second pass is held back by the wait: no connection, nothing said.
    EXPECT_EQ(p1.mid(0, 4), QStringList({"First search, searching all modified files today",
                                         guitest::kFirstPassHint, "changed : a.txt",
                                         "Sending 1 file"}));
    EXPECT_TRUE(p1[4].startsWith("Cannot connect to 127.0.0.1:1: connection refused; "))
        << p1[4].toStdString();
    EXPECT_EQ(p1[5], "Sent none of 1 file: 1 owed, connection refused; next try in 10 s");
    EXPECT_TRUE(w.form->Timer1.isActive());
    w.button("Button2")->click();
}

// Closing waits for the pass without handling input: a click that arrives
// meanwhile starts nothing, and nothing of the pass outlives the window.
TEST(RunClose, closeDuringAStalledStoreEndsThePassAndAQueuedClickStartsNothing) {
    testsupport::ScriptedFtpPeer peer;
    testsupport::TempDir local{"wendlemoor-site"};
    local.write("a.txt", "a");
    testsupport::ScriptedFtpPeer::Action stall;
    stall.withholdFinal = true;
    peer.on("STOR", stall);
    auto w = std::make_unique<Window>(std::vector<std::string>{}, 0.01);
    w->fill(peer.hostPort(), "u", "pw", local.path(), "/");
    w->form->Engine().Options.FtpTimeout = 600;
    w->button("Button2")->click();
    ASSERT_TRUE(guitest::WaitUntil([&] { return peer.count("STOR") == 1; }));

    // Two clicks are waiting in the event queue when the close begins.
    QMetaObject::invokeMethod(w->button("Button2"), "click", Qt::QueuedConnection);
    QMetaObject::invokeMethod(w->button("Button2"), "click", Qt::QueuedConnection);
    const auto started = std::chrono::steady_clock::now();
    w->form->close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(w->form->PassActive());
    QCoreApplication::processEvents(); // the clicks arrive now
    EXPECT_FALSE(w->form->PassActive());
    EXPECT_EQ(peer.count("USER"), 1);
    w.reset(); // destroyed with flushes still queued: none may run
    QCoreApplication::processEvents();
}

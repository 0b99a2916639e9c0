// What tells the user when a failure needs them: the cause said once in
// pane 1 and in the target's history, the tray's state, a desktop
// notification once per cause (through a fake notification service on a
// private session bus), and the panes following new lines.
#include "gui_fixture.h"

#include "frontend/HistoryLog.h"
#include "tests/support/ChildRun.h"
#include "tests/support/ScriptedFtpPeer.h"

#include <QDialog>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdlib>
#include <filesystem>

using guitest::Window;
using std::chrono::milliseconds;

namespace {

testsupport::ScriptedFtpPeer::Action Refuse() {
    testsupport::ScriptedFtpPeer::Action a;
    a.reply = "530 Login incorrect.\r\n";
    return a;
}

bool OnPrivateBus() {
    const char* marker = std::getenv("WENDLEMOOR_TEST_KEYRING");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return marker && bus && std::string(marker) == bus;
}

} // namespace

// Three refused logins, then the server takes it: the refusal is said once,
// counted in the result lines, the tray needs attention meanwhile, and the
// history holds every line of pane 1 with its time.
TEST(Attention, refusedLoginSaidOnce_trayNeedsAttention_historyHoldsEveryLine) {
    testsupport::ScriptedFtpPeer peer;
    for (int i = 0; i < 3; ++i)
        peer.on("PASS", Refuse());
    testsupport::TempDir local{"wendlemoor-site"};
    local.write("a.txt", "a");
    Window w{{}, 0.01};
    w.form->Engine().Options.RetryDelayMin = milliseconds(100);
    w.form->Engine().Options.RetryDelayMax = milliseconds(200);
    w.fill(peer.hostPort(), "u", "pw", local.path(), "/");
    EXPECT_EQ(w.form->Tray() != nullptr, QSystemTrayIcon::isSystemTrayAvailable());
    w.button("Button2")->click();
    ASSERT_TRUE(guitest::WaitUntil([&] {
        return w.form->TrayState() == Gui::TTrayState::Attention;
    }));
    ASSERT_TRUE(guitest::WaitUntil([&] { return w.pane(1).contains("Sent 1 file"); }));
    EXPECT_TRUE(guitest::WaitUntil([&] { return w.form->TrayState() == Gui::TTrayState::Idle; }));
    w.button("Button2")->click();
    ASSERT_TRUE(w.waitIdle());

    const QStringList p1 = w.pane(1);
    EXPECT_EQ(p1.filter("Login refused by ").size(), 1) << p1.join("|").toStdString();
    EXPECT_EQ(p1.filter(QRegularExpression("login refused \\(3rd time since ")).size(), 1)
        << p1.join("|").toStdString();
    EXPECT_EQ(peer.count("PASS"), 4);

    // The history: the same lines, each after its local time.
    w.form->ShowHistory();
    QDialog* history = w.form->HistoryWindow();
    ASSERT_NE(history, nullptr);
    EXPECT_TRUE(history->isVisible());
    const QStringList logged =
        guitest::Lines(history->findChild<QPlainTextEdit*>("historyText"));
    const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ");
    QStringList texts;
    for (const QString& line : logged) {
        if (line.isEmpty())
            continue;
        EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
        texts << line.mid(20);
    }
    EXPECT_EQ(texts.mid(texts.size() - p1.size()), p1);
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator(w.stateDir.path()))
        found = found || e.path().extension() == ".log";
    EXPECT_TRUE(found) << "the log lies beside the target's state file";
}

// A modal dialog in between (the trust question) does not stop a pane from
// following; scrolling up does, scrolling back to the end starts it again.
TEST(Attention, panesFollowNewLinesUnlessScrolledUp) {
    Window w;
    w.form->show();
    auto* memo = w.child<QPlainTextEdit>("Memo2");
    QScrollBar* bar = memo->verticalScrollBar();
    auto add = [&](int n) {
        for (int i = 0; i < n; ++i)
            w.form->AddMessage("line " + std::to_string(i), 2);
        w.form->FlushMessages();
        QCoreApplication::processEvents();
    };
    add(300);
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    // A modal dialog, answered while lines arrive beneath it.
    QDialog dialog(w.form.get());
    QTimer::singleShot(50, &dialog, [&] {
        add(50);
        dialog.reject();
    });
    dialog.exec();
    add(50);
    EXPECT_EQ(bar->value(), bar->maximum()) << "still following after the dialog";

    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    QCoreApplication::processEvents();
    const int readingAt = bar->value();
    ASSERT_LT(readingAt, bar->maximum());
    add(50);
    EXPECT_EQ(bar->value(), readingAt) << "the user reads above: the view stays";

    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    QCoreApplication::processEvents();
    add(50);
    EXPECT_EQ(bar->value(), bar->maximum());
}

// One notification per cause until it changes: three refusals raise one;
// after a login that works, a new refusal raises another.
TEST(Attention, notificationOncePerCause_onThePrivateBus) {
    if (!OnPrivateBus())
        GTEST_SKIP() << "run on a private session bus by notifications_onAPrivateBus";
    testsupport::TempDir dir{"wendlemoor-notify"};
    const std::string log = dir / "notified.txt";
    QProcess service;
    service.start("/usr/bin/python3",
                  {QString::fromStdString(std::string(WENDLEMOOR_SOURCE_DIR) +
                                          "/tests/support/fake-notifications.py"),
                   QString::fromStdString(log)});
    ASSERT_TRUE(service.waitForReadyRead(10000)) << service.readAllStandardError().toStdString();

    testsupport::ScriptedFtpPeer peer;
    for (int i = 0; i < 3; ++i)
        peer.on("PASS", Refuse());
    testsupport::TempDir local{"wendlemoor-site"};
    local.write("a.txt", "a");
    Window w{{}, 0.01};
    w.form->Engine().Options.RetryDelayMin = milliseconds(100);
    w.form->Engine().Options.RetryDelayMax = milliseconds(200);
    // No connection held between passes: each pass logs in, and may be refused.
    w.form->Engine().Options.HoldFor = milliseconds(0);
    w.fill(peer.hostPort(), "u", "pw", local.path(), "/");
    w.button("Button2")->click();
    ASSERT_TRUE(guitest::WaitUntil([&] { return w.pane(1).contains("Sent 1 file"); }));
    ASSERT_TRUE(guitest::WaitUntil([&] {
        return guitest::ReadFile(log).find(peer.hostPort()) != std::string::npos;
    }));
    // Later passes could only add to it: give them time to.
    guitest::WaitUntil([] { return false; }, milliseconds(300));
    // The bus is shared with the other tests that run meanwhile: only this
    // window's server counts.
    const std::string ours = "Login refused\tLogin refused by " + peer.hostPort() + " (";
    auto raised = [&] {
        const std::string all = guitest::ReadFile(log);
        int n = 0;
        for (std::size_t at = 0; (at = all.find(ours, at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    EXPECT_EQ(raised(), 1) << guitest::ReadFile(log);

    // Passed, then back: raised again.
    peer.on("PASS", Refuse());
    local.write("b.txt", "b");
    ASSERT_TRUE(guitest::WaitUntil([&] { return raised() == 2; }));
    w.button("Button2")->click();
    ASSERT_TRUE(w.waitIdle());
    service.terminate();
    service.waitForFinished(5000);
}

TEST(Attention, notifications_onAPrivateBus) {
#ifdef _WIN32
    GTEST_SKIP() << "the notification service and the keyring live on D-Bus, which Windows has not";
#endif
    if (OnPrivateBus())
        GTEST_SKIP() << "already on one";
    const auto script = std::string(WENDLEMOOR_SOURCE_DIR) + "/tests/support/with-keyring";
    EXPECT_EQ(testsupport::RunThisTestAgain("Attention.notificationOncePerCause*",
                                            QProcessEnvironment::systemEnvironment(),
                                            {"bash", QString::fromStdString(script)}),
              0);
}

// The secret store's words never stand alone: a configuration without a
// stored password says nothing at all; a store that cannot be reached is
// said in our words in pane 1, its own words in pane 2 after ours.
TEST(Attention, secretStoreWordsOnlyAfterOurs) {
    const char* child = std::getenv("WENDLEMOOR_TEST_NO_BUS");
    if (!OnPrivateBus() && !child)
        GTEST_SKIP() << "run on a private session bus by secretStore_onAPrivateBus";
    Window w({}, 1.0, "[Site]\nHostname=h\nUsername=u\n");
    const QStringList p1 = guitest::Lines(w.child<QPlainTextEdit>("Memo1"));
    const QStringList p2 = guitest::Lines(w.child<QPlainTextEdit>("Memo2"));
    if (!child) {
        EXPECT_TRUE(p1.isEmpty()) << p1.join("|").toStdString();
        EXPECT_TRUE(p2.isEmpty()) << p2.join("|").toStdString();
        return;
    }
    ASSERT_EQ(p1.size(), 1) << p1.join("|").toStdString();
    EXPECT_TRUE(p1[0].startsWith("Password of Site not read, the secret store is unreachable"));
    ASSERT_EQ(p2.size(), 1) << p2.join("|").toStdString();
    EXPECT_TRUE(p2[0].startsWith("Secret store, reading the password of Site: "))
        << p2[0].toStdString();
}

TEST(Attention, secretStore_onAPrivateBusAndWithoutOne) {
#ifdef _WIN32
    GTEST_SKIP() << "the notification service and the keyring live on D-Bus, which Windows has not";
#endif
    if (std::getenv("WENDLEMOOR_TEST_NO_BUS"))
        GTEST_SKIP() << "already there";
    const auto script = std::string(WENDLEMOOR_SOURCE_DIR) + "/tests/support/with-keyring";
    if (!OnPrivateBus()) {
        EXPECT_EQ(testsupport::RunThisTestAgain("Attention.secretStoreWordsOnlyAfterOurs",
                                                QProcessEnvironment::systemEnvironment(),
                                                {"bash", QString::fromStdString(script)}),
                  0);
    }
    testsupport::TempDir dir{"wendlemoor-nobus"};
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString("unix:path=" + dir.path() + "/none"));
    env.insert("WENDLEMOOR_TEST_NO_BUS", "1");
    env.remove("WENDLEMOOR_TEST_KEYRING");
    EXPECT_EQ(testsupport::RunThisTestAgain("Attention.secretStoreWordsOnlyAfterOurs", env), 0);
}

// Without a tray, closing ends the program even when the section asks to
// minimize into one: a window nobody can bring back would be a trap.
TEST(Attention, minimizeToTrayWithoutATrayStillCloses) {
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "this desktop has a tray";
    Window w({}, 1.0, "[Site]\nHostname=h\nMinimizeToTray=1\n");
    EXPECT_TRUE(w.form->MinimizeToTray);
    w.form->show();
    EXPECT_TRUE(w.form->close());
    EXPECT_FALSE(w.form->isVisible());
}

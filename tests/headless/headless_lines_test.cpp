// The two front ends say the same: wendlemoor-sync's standard output is the
// window's pane 1 for the same pass.
#include "headless_fixture.h"

#include "window/Unit1.h"
#include "tests/window/gui_fixture.h"
#include "tests/support/FtpServer.h"
#include "tests/support/TempDir.h"

#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

TEST(HeadlessLines, standardOutputEqualsTheWindowsPane1ForTheSamePass) {
    if (!headlesstest::InThrowAwayKeyring())
        GTEST_SKIP() << "run inside the throw-away keyring by linesTests_inAThrowAwayKeyring";
    testsupport::FtpServer server;
    fs::create_directories(server.path("www/img"));
    testsupport::TempDir site{"wendlemoor-site"};
    site.write("index.html", "<html/>");
    site.write("img/logo.png", "png");
    site.write("img/icons/a.png", "a"); // no such folder there: refused
    headlesstest::Home home;
    home.writeIni("[Lines" + std::to_string(::getpid()) + "]\nHostname=" + server.hostPort() +
                  "\nUsername=" + server.user() + "\nPassword=" + server.password() +
                  "\nLocaldir=" + site.path() + "\nHostdir=\\www\nFilename=*.*\n");

    // The child runs to its end before the window starts. Exit code 1 is the wanted result here,
    // since one of the three files is refused; a crash or a timeout would give -1 instead.
    const auto headless = headlesstest::RunSync(home, {"startstop"});
    ASSERT_EQ(headless.code, 1) << headless.out << headless.err;

    std::vector<QString> errors;
    Unit1::TForm1Options o;
    o.ConfigPath = home.ini;
    o.SecretWait = std::chrono::seconds(20);
    // Lies apart from the child's XDG_STATE_HOME, which is .local/state in the same home, so the
    // two passes do not share a state folder.
    o.StateFolder = home.dir / "window-state";
    // Collects the messages for the check at the end. The lambda holds a reference, so errors must
    // be declared before form and thereby outlive it.
    o.ErrorBox = [&](const QString& m) { errors.push_back(m); };
    Unit1::TForm1 form(std::move(o));
    form.findChild<QPushButton*>("Button3")->click(); // Start & Stop
    // Lines may still be queued for the pane once the pass has ended; reading Memo1 before the
    // queue is empty could give fewer lines than the child printed.
    ASSERT_TRUE(guitest::WaitUntil(
        [&] { return !form.Running() && !form.PassActive() && form.QueuedLines() == 0; }));
    std::vector<std::string> pane1;
    for (const QString& line : guitest::Lines(form.findChild<QPlainTextEdit*>("Memo1")))
        pane1.push_back(line.toStdString());

    EXPECT_EQ(headless.lines(), pane1);
    // 2 + 3 + 1 + 1 + 1 = 8. The count also keeps two empty outputs from passing as equal.
    EXPECT_EQ(pane1.size(), 8u); // first search and its hint, three found, sending, refused, done
    EXPECT_TRUE(errors.empty());
}

TEST(HeadlessLines, linesTests_inAThrowAwayKeyring) {
    if (headlesstest::InThrowAwayKeyring())
        GTEST_SKIP() << "already inside";
    EXPECT_EQ(headlesstest::RunInThrowAwayKeyring("HeadlessLines.standard*"), 0);
}

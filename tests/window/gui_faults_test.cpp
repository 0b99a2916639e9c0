// Faults a real server will not produce on demand, from the scripted peer:
// a connection dropped mid-store and a refused login.
#include "gui_fixture.h"

#include "tests/support/ScriptedFtpPeer.h"

#include <chrono>
#include <set>

using guitest::Window;
using std::chrono::milliseconds;

namespace {

// What the peer holds under final names (temporary ones left out).
std::set<std::string> CompleteStores(const testsupport::ScriptedFtpPeer& peer) {
    std::set<std::string> names;
    for (const auto& [name, bytes] : peer.files())
        if (name.find(".wendlemoor-part") == std::string::npos)
            names.insert(name + "=" + std::to_string(bytes.size()));
    return names;
}

} // namespace

TEST(Faults, droppedConnectionMidStoreLeavesTheFilePendingForTheNextPass) {
    testsupport::ScriptedFtpPeer peer;
    testsupport::TempDir local{"wendlemoor-site"};
    const std::string big(256 * 1024, 'b');
    local.write("big.bin", big);
    local.write("small.txt", "s");
    // The first store loses its data and its control connection part-way.
    testsupport::ScriptedFtpPeer::Action drop;
    drop.dropAfter = 4096;
    drop.closeAfterData = true;
    peer.on("STOR", drop);

    Window w{{}, 0.01};
    w.fill(peer.hostPort(), "u", "pw", local.path(), "/");
    w.button("Button3")->click();
    ASSERT_TRUE(w.waitIdle());
    const QStringList first = w.pane(1);
    EXPECT_EQ(first.last(), "Sent none of 2 files: 2 owed") << first.join("|").toStdString();
    EXPECT_TRUE(CompleteStores(peer).count("/big.bin=" + std::to_string(big.size())) == 0);

    // Nothing was written again, yet the next pass owes both files.
    w.button("Button3")->click();
    ASSERT_TRUE(w.waitIdle());
    const QStringList second = w.pane(1).mid(first.size());
    EXPECT_TRUE(second.contains("pending : big.bin")) << second.join("|").toStdString();
    EXPECT_TRUE(second.contains("pending : small.txt"));
    EXPECT_EQ(second.last(), "Sent 2 files");
    const auto stores = CompleteStores(peer);
    EXPECT_TRUE(stores.count("/big.bin=" + std::to_string(big.size())));
    EXPECT_TRUE(stores.count("/small.txt=1"));

    // Sent: owed no longer.
    w.button("Button3")->click();
    ASSERT_TRUE(w.waitIdle());
    EXPECT_EQ(w.pane(1).mid(first.size() + second.size()), QStringList({"Nothing to send"}));
}

TEST(Faults, refusedLoginSendsNoQuitAndIsRetriedAfterTheWait) {
    testsupport::ScriptedFtpPeer peer;
    testsupport::TempDir local{"wendlemoor-site"};
    local.write("a.txt", "a");
    testsupport::ScriptedFtpPeer::Action refuse;
    refuse.reply = "530 Login incorrect.\r\n";
    peer.on("PASS", refuse);

    Window w{{}, 0.01}; // passes 10 ms apart: many fall inside the wait
    w.form->Engine().Options.RetryDelayMin = milliseconds(300);
    w.form->Engine().Options.RetryDelayMax = milliseconds(600);
    w.fill(peer.hostPort(), "u", "pw-Secret-9", local.path(), "/");
    w.button("Button2")->click();
    ASSERT_TRUE(guitest::WaitUntil([&] { return w.pane(1).contains("Sent 1 file"); }));
    EXPECT_EQ(CompleteStores(peer).count("/a.txt=1"), 1u);
    w.button("Button2")->click();
    ASSERT_TRUE(w.waitIdle());

    // One refused attempt, then one after the wait; none in between.
    EXPECT_EQ(peer.connections(), 2);
    const auto cmds = peer.commands();
    std::vector<std::string> firstSession;
    for (const auto& c : cmds) {
        if (c.rfind("USER", 0) == 0 && !firstSession.empty())
            break;
        firstSession.push_back(c);
    }
    for (const auto& c : firstSession)
        EXPECT_NE(c.rfind("QUIT", 0), 0u) << "QUIT after a refused login";
    // The second connection waited for the next pass; switching off ended it.
    EXPECT_TRUE(peer.waitFor("QUIT"));
    EXPECT_EQ(peer.count("QUIT"), 1);

    const QString p2 = w.pane(2).join('\n');
    EXPECT_TRUE(p2.contains("530")) << p2.toStdString();
    EXPECT_FALSE(p2.contains("pw-Secret-9"));
    // The refusal said once in words, naming the server's reply; the owed
    // file named with the attempt that sends it.
    const QStringList p1 = w.pane(1);
    EXPECT_EQ(p1.filter("Login refused by ").size(), 1) << p1.join("|").toStdString();
    EXPECT_TRUE(p1.filter("Login refused by ")[0].contains("530 Login incorrect."));
    EXPECT_TRUE(p1.contains("Sent none of 1 file: 1 owed, login refused; next try in 1 s"));
    EXPECT_TRUE(p1.contains("pending : a.txt"));
    EXPECT_EQ(p1.last(), "Sent 1 file");
    EXPECT_TRUE(w.errors.empty());
}

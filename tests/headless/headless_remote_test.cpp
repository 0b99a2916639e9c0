// wendlemoor-sync with DeleteRemote and KeepRemoteChanges, as a whole
// process on each kind of server: a dry run and compare say what would be
// deleted and delete nothing, a run deletes it; a copy changed on the server
// is kept, and goes by a run with the key off.
#include "headless_fixture.h"

#include "tests/support/FtpServer.h"
#include "tests/support/SftpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/VsftpdServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using headlesstest::Home;
using headlesstest::RunSync;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// The tests match whole phrases inside a run's output, so other lines may come before or after
// them.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A server and the lines of a section that reach it.
struct Server {
    // SCOPED_TRACE prints this name, so a failure in the loop tells which server it was on.
    std::string name;
    // Owns the server object without naming its type, so three unrelated classes fit one vector.
    // It may be null when the caller keeps the server alive itself.
    std::shared_ptr<void> keep;
    std::string keys; // Hostname= ... for the section
    // Turns a path as the server sees it, such as www/a.txt, into the place on this disk, so a
    // test can look at or change the server's files without going through it.
    std::function<std::string(const std::string&)> path;
};

std::vector<Server> Servers() {
    std::vector<Server> out;
    {
        auto s = std::make_shared<testsupport::FtpServer>();
        fs::create_directories(s->path("www"));
        out.push_back({"pyftpdlib", s,
                       "Hostname=" + s->hostPort() + "\nUsername=" + s->user() +
                           "\nPassword=" + s->password() + "\n",
                       [s](const std::string& r) { return s->path(r); }});
    }
    // An empty answer lets vsftpd join the list; with any other, the tests run on the two
    // remaining servers.
    if (testsupport::VsftpdServer::Unavailable().empty()) {
        auto s = std::make_shared<testsupport::VsftpdServer>("", "");
        out.push_back({"vsftpd", s, "Hostname=" + s->hostPort() + "\nUsername=\n",
                       [s](const std::string& r) { return s->path(r); }});
    }
    {
        auto s = std::make_shared<testsupport::SftpServer>();
        fs::create_directories(s->path("www"));
        out.push_back({"sftp", s,
                       "Hostname=sftp://" + s->hostPort() + "\nUsername=" + s->user() +
                           "\nPassword=" + s->password() +
                           "\nTrustedHostKey=" + s->hostKeyFingerprint() + "\n",
                       [s](const std::string& r) { return s->path(r); }});
    }
    return out;
}

// The keys end in a line break, so Localdir starts a line of its own; more comes last and must end
// its own lines. Hostdir=/www/ is the folder the tests reach as path("www/...").
std::string Section(const Server& s, const std::string& local, const std::string& more) {
    return "[Site]\n" + s.keys + "Localdir=" + local + "\nHostdir=/www/\nFilename=*.*\n" + more;
}

} // namespace

TEST(HeadlessRemote, dryRunAndCompareSayWhatWouldBeDeleted_aRunDeletesIt) {
    for (const Server& server : Servers()) {
        SCOPED_TRACE(server.name);
        TempDir site{"wendlemoor-site"};
        site.write("a.txt", "a");
        site.write("sub/b.txt", "b");
        // Put there behind the program's back and absent from the local folder: DeleteRemote must
        // tell it from a file the program sent itself. The temporary stream closes at the end of
        // the statement, so the text is on disk before the first run.
        std::ofstream(server.path("www/foreign.txt")) << "not ours";
        Home home;
        home.writeIni(Section(server, site.path(), "DeleteRemote=1\nCreateFolders=1\n"));
        // Sends both files. The later steps mean nothing without them, hence the ASSERTs.
        const auto first = RunSync(home, {"startstop"});
        ASSERT_EQ(first.code, 0) << first.out << first.err;
        ASSERT_TRUE(fs::exists(server.path("www/sub/b.txt"))) << first.out;

        // Only a.txt goes locally; sub/b.txt stays and must survive on the server.
        fs::remove(site / "a.txt");
        const auto dry = RunSync(home, {"--dry-run", "startstop"});
        EXPECT_EQ(dry.code, 0) << dry.out << dry.err;
        EXPECT_TRUE(Contains(dry.out, "would delete on the server : a.txt\n")) << dry.out;
        // A count of 1 also shows that foreign.txt is not taken for a file to delete.
        EXPECT_TRUE(
            Contains(dry.out, "Dry run: 1 file would be deleted on the server, nothing was\n"))
            << dry.out;
        const auto compare = RunSync(home, {"compare"});
        EXPECT_EQ(compare.code, 0) << compare.out << compare.err;
        EXPECT_TRUE(Contains(compare.out, "would delete on the server : a.txt\n")) << compare.out;
        EXPECT_TRUE(Contains(compare.out, "1 file would be deleted on the server; compare "
                                          "deletes nothing, the next pass does\n"))
            << compare.out;
        // Looked at after both the dry run and compare, so it holds for the two of them.
        EXPECT_TRUE(fs::exists(server.path("www/a.txt")));

        const auto run = RunSync(home, {"startstop"});
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        // The earlier outputs say "would delete", which does not contain "deleted on the server",
        // so this text can only report a real deletion.
        EXPECT_TRUE(Contains(run.out, "deleted on the server : a.txt\n")) << run.out;
        EXPECT_FALSE(fs::exists(server.path("www/a.txt")));
        EXPECT_TRUE(fs::exists(server.path("www/sub/b.txt")));
        EXPECT_TRUE(fs::exists(server.path("www/foreign.txt")));
    }
}

TEST(HeadlessRemote, copyChangedOnTheServerIsKept_andSentByARunWithTheKeyOff) {
    testsupport::FtpServer ftp;
    fs::create_directories(ftp.path("www"));
    // The server lives on the stack here, so keep is null and path captures it by reference; ftp
    // is declared first and therefore outlives this record.
    const Server server{"pyftpdlib", nullptr,
                        "Hostname=" + ftp.hostPort() + "\nUsername=" + ftp.user() +
                            "\nPassword=" + ftp.password() + "\n",
                        [&ftp](const std::string& r) { return ftp.path(r); }};
    TempDir site{"wendlemoor-site"};
    site.write("page.html", "v1");
    Home home;
    home.writeIni(Section(server, site.path(), "KeepRemoteChanges=1\n"));
    ASSERT_EQ(RunSync(home, {"startstop"}).code, 0);
    // 17 bytes against the 2 of "v1", so the server's copy differs in size as well as in time.
    std::ofstream(ftp.path("www/page.html"), std::ios::trunc) << "a colleague's fix";
    site.write("page.html", "v2");

    const auto kept = RunSync(home, {"startstop"});
    EXPECT_EQ(kept.code, 1) << "not every file was sent\n" << kept.out << kept.err;
    EXPECT_TRUE(Contains(kept.out, "not sent, the server's copy changed since it was sent : "
                                   "page.html (to replace it, set KeepRemoteChanges=0 for one "
                                   "pass, or remove it there and save the file again)\n"))
        << kept.out;
    EXPECT_EQ(testsupport::readFile(ftp.path("www/page.html")), "a colleague's fix");

    // Only the key differs from the section before. page.html is not written again, so the pass
    // that kept the server's copy must have left v2 still to be sent.
    home.writeIni(Section(server, site.path(), "KeepRemoteChanges=0\n"));
    const auto sent = RunSync(home, {"startstop"});
    EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
    EXPECT_EQ(testsupport::readFile(ftp.path("www/page.html")), "v2");
}

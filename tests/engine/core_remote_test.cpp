// DeleteRemote's rules at the pass, on a real server: a folder the search
// could not read deletes nothing below it, a refused deletion is said once
// and tried again after a delay, a copy already gone is forgotten without a
// word.

#include "engine/SyncPass.h"
#include "search/FindFile.h"

#include "tests/support/FtpServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using testsupport::FtpServer;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

struct Rig {
    SyncPass::TSyncPass pass;
    FindFile::TFindFile search;
    ftp::TFtpClient client;
    std::vector<std::pair<int, std::string>> lines;

    Rig() {
        pass.Running = true;
        pass.FirstSearch = false;
        pass.DeleteRemote = true;
        search.OnFound = [this](FindFile::TFindFile*, const std::string& folder,
                                platform::TSearchRec& entry) { pass.EntryFound(folder, entry); };
        client.Timeout = 5;
    }
    // A full pass's search of local; notSearched: folders it could not read.
    void walk(const std::string& local, const std::vector<std::string>& notSearched = {}) {
        pass.BeginPass(local, "/www/", platform::FileTimeNow());
        search.SetLocation(local);
        search.SetFilename("*.*");
        search.Execute();
        for (const auto& f : notSearched)
            pass.FolderNotSearched(f);
        pass.SearchCompleted();
    }
    std::size_t deleteGone() {
        lines.clear();
        return pass.DeleteGone(
            client, [this](const std::string& t, int p) { lines.emplace_back(p, t); }, false,
            nullptr);
    }
    int said(const std::string& prefix) const {
        return int(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.first == 1 && l.second.rfind(prefix, 0) == 0;
        }));
    }
};

} // namespace

TEST(RemoteDeleteRules, unreadFolderKeepsItsFiles_refusalSaidOnceAndRetriedLater_goneForgotten) {
    FtpServer::Options o;
    o.readerUser = "reader";
    FtpServer server(o);
    fs::create_directories(server.path("www/locked"));
    for (const char* f : {"www/gone.txt", "www/locked/y.txt"})
        std::ofstream(server.path(f)) << "sent";
    TempDir site;
    site.write("here.txt", "stays");
    site.mkdir("locked");
    Rig rig;
    // As earlier passes recorded them; vanished.txt is no longer on the server.
    for (const char* f : {"gone.txt", "locked/y.txt", "vanished.txt"})
        rig.pass.SentFiles.Set(site / f, {0, 4});

    // The reader may not delete: refused, said once, kept, not asked again
    // before the delay.
    rig.pass.RetryDelayMin = std::chrono::hours(1);
    rig.client.HostName = server.hostPort();
    rig.client.UserName = server.readerUser();
    rig.client.PassWord = server.readerPassword();
    for (int pass = 0; pass < 2; ++pass) {
        rig.walk(site.path(), {site / "locked"});
        EXPECT_EQ(rig.deleteGone(), 0u);
        EXPECT_EQ(rig.said("not deleted, the server refused : gone.txt; next try in 60 min"),
                  pass == 0 ? 1 : 0)
            << testing::PrintToString(rig.lines);
        EXPECT_EQ(server.count("DELE /www/gone.txt"), 1);
        EXPECT_TRUE(rig.pass.SentFiles.Find(site / "gone.txt"));
        EXPECT_TRUE(fs::exists(server.path("www/gone.txt")));
    }
    EXPECT_FALSE(rig.pass.SentFiles.Find(site / "vanished.txt")) << "already gone: forgotten";
    EXPECT_EQ(rig.said("deleted on the server"), 0);

    // The next run, with a user who may.
    Rig next;
    next.pass.SentFiles = rig.pass.SentFiles;
    next.client.HostName = server.hostPort();
    next.client.UserName = server.user();
    next.client.PassWord = server.password();
    next.walk(site.path(), {site / "locked"});
    EXPECT_EQ(next.deleteGone(), 1u) << testing::PrintToString(next.lines);
    EXPECT_EQ(next.said("deleted on the server : gone.txt"), 1);
    EXPECT_FALSE(fs::exists(server.path("www/gone.txt")));
    // Below a folder the search could not read nothing is taken for deleted.
    EXPECT_TRUE(fs::exists(server.path("www/locked/y.txt")));
    EXPECT_EQ(server.count("DELE /www/locked/"), 0);

    next.walk(site.path());
    EXPECT_EQ(next.deleteGone(), 1u);
    EXPECT_FALSE(fs::exists(server.path("www/locked/y.txt")));
    EXPECT_TRUE(fs::exists(site / "here.txt"));
    EXPECT_TRUE(next.pass.SentFiles.empty());
}

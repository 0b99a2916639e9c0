// Whole passes against the kinds of server a user's host may run, each
// started on loopback: a first pass of a small tree, a second after edits,
// and a store cut part way and then resumed. After each, the server's disk
// holds the local tree byte for byte and no temporary file of ours. Where a
// server cannot do something, the way round it is said once in pane 2.

#include "engine/SyncPass.h"

#include "ftp/FtpClient.h"
#include "platform/DateTime.h"
#include "search/Exclusions.h"
#include "search/FindFile.h"
#include "tests/support/FtpServer.h"
#include "tests/support/InetdFtpServer.h"
#include "tests/support/PackagedFtpServer.h"
#include "tests/support/SshSftpServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using testsupport::PackagedFtpServer;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

const auto kOld = std::chrono::system_clock::now() - std::chrono::hours(72);

std::string bytes(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = char((i * 131 + i / 4096 + seed * 7) & 0xff);
    return s;
}

// One server of the table: how to log in, where its folder is as the
// server names it, and where that folder lies on this machine's disk.
struct Site {
    std::string name;
    std::function<void(ftp::TFtpClient&)> login;
    std::string remote;                             // "/www/"
    std::function<std::string(const std::string&)> disk; // rel -> local path of the server's file
    std::shared_ptr<void> keep;
    // What the server lacks, as pane 2 says it: each line said exactly once.
    std::vector<std::string> saidOnce;
    // Passes the resume may take: one where the server keeps the bytes it
    // appends to, two where the cut file is found emptied and sent whole.
    int resumePasses = 1;
};

struct Pane2 {
    std::vector<std::string> lines;
    int count(const std::string& text) const {
        return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
};

class Rig {
public:
    SyncPass::TSyncPass pass;
    FindFile::TFindFile search;
    ftp::TFtpClient client;
    std::vector<std::pair<int, std::string>> lines;

    Rig() {
        pass.Running = true;
        pass.FirstSearch = false;
        pass.UploadOptions.CreateFolders = true;
        pass.UploadOptions.Quiet = std::chrono::milliseconds(0);
        search.Exclusions = FindFile::TExclusions::Make(true, std::nullopt);
        search.OnFound = [this](FindFile::TFindFile*, const std::string& folder,
                                platform::TSearchRec& entry) {
            for (auto& l : pass.EntryFound(folder, entry))
                lines.emplace_back(1, l);
        };
        client.Timeout = 10;
        // As the pass thread shows it: the dialogue in pane 2.
        client.OnDisplay = [this](ftp::TFtpClient*, const std::string& line) {
            lines.emplace_back(3, line);
        };
    }

    std::uint64_t run(const std::string& local, const std::string& remote) {
        pass.BeginPass(local, remote, platform::FileTimeNow());
        search.SetLocation(local);
        search.SetFilename("*.*");
        search.Execute();
        const auto errors = pass.Upload(
            client, [this](const std::string& t, int p) { lines.emplace_back(p, t); },
            platform::FileTimeNow());
        pass.PassCompleted();
        return errors;
    }

    std::string all() const {
        std::string out;
        for (const auto& [p, t] : lines)
            out += std::to_string(p) + ": " + t + "\n";
        return out;
    }
    Pane2 pane2() const {
        Pane2 p;
        for (const auto& [n, t] : lines)
            if (n == 2)
                p.lines.push_back(t);
        return p;
    }
};

// Every regular file below root, relative to it, with its bytes.
std::map<std::string, std::string> treeOf(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[std::filesystem::relative(e.path(), root).string()] = readFile(e.path().string());
    return out;
}

std::vector<Site> sites(std::vector<std::string>& skipped) {
    std::vector<Site> out;
    {
        auto s = std::make_shared<testsupport::FtpServer>();
        std::filesystem::create_directories(s->path("www"));
        out.push_back({"pyftpdlib",
                       [s](ftp::TFtpClient& c) {
                           c.HostName = s->hostPort();
                           c.UserName = s->user();
                           c.PassWord = s->password();
                       },
                       "/www/", [s](const std::string& r) { return s->path("www/" + r); }, s});
    }
    struct ProFtpdKind {
        std::string name;
        PackagedFtpServer::ProFtpdRules rules;
        std::vector<std::string> said;
    };
    for (const ProFtpdKind& k :
         {ProFtpdKind{"ProFTPD", {}, {}}}) {
        if (auto why = PackagedFtpServer::Unavailable(PackagedFtpServer::ProFtpd); !why.empty()) {
            skipped.push_back(k.name + ": " + why);
            continue;
        }
        auto s = std::make_shared<PackagedFtpServer>(PackagedFtpServer::ProFtpd, "", "", k.rules);
        s->mkdir("www");
        out.push_back({k.name,
                       [s](ftp::TFtpClient& c) {
                           c.HostName = s->hostPort();
                           c.UserName = s->user();
                           c.PassWord = s->password();
                       },
                       "/www/", [s](const std::string& r) { return s->path("www/" + r); }, s,
                       k.said});
    }
    for (auto kind : {testsupport::InetdFtpServer::Inetutils, testsupport::InetdFtpServer::Netkit}) {
        if (auto why = testsupport::InetdFtpServer::Unavailable(kind); !why.empty()) {
            skipped.push_back(why);
            continue;
        }
        auto s = std::make_shared<testsupport::InetdFtpServer>(kind);
        out.push_back({testsupport::InetdFtpServer::Name(kind),
                       [s](ftp::TFtpClient& c) { c.HostName = s->hostPort(); },
                       s->folder() + "/", [s](const std::string& r) { return s->path(r); }, s});
    }
    for (auto kind : {testsupport::SshSftpServer::Gesftp, testsupport::SshSftpServer::Rclone}) {
        if (auto why = testsupport::SshSftpServer::Unavailable(kind); !why.empty()) {
            skipped.push_back(why);
            continue;
        }
        auto s = std::make_shared<testsupport::SshSftpServer>(kind);
        std::filesystem::create_directories(s->path("www"));
        Site site{testsupport::SshSftpServer::Name(kind),
                  [s](ftp::TFtpClient& c) {
                      c.HostName = "sftp://" + s->hostPort();
                      c.UserName = s->user();
                      c.PassWord = s->password();
                      c.KnownHostsFile = s->knownHostsFile();
                  },
                  s->remote("www/"), [s](const std::string& r) { return s->path("www/" + r); }, s};
        if (kind == testsupport::SshSftpServer::Rclone) {
            // It empties a file opened to append and then fails the write.
            site.resumePasses = 2;
        }
        out.push_back(site);
    }
    return out;
}

TEST(Servers, firstPassEditsAndACutStoreEndWithTheServerHoldingTheTree) {
    std::vector<std::string> skipped;
    for (const Site& s : sites(skipped)) {
        SCOPED_TRACE(s.name);
        TempDir site;
        site.write("index.html", "<html>first</html>", kOld);
        site.write("empty.bin", "", kOld);
        site.write("big.bin", bytes(5 << 20, 1), kOld);
        site.write("with space/a file.txt", "spaced", kOld);
        site.write("ünï/çødé ü.txt", "utf-8 names", kOld);
        site.write("n1/n2/n3/deep.txt", "deep", kOld);
        site.write(".htaccess", "Deny from none", kOld);
        Rig rig;
        s.login(rig.client);

        EXPECT_EQ(rig.run(site.path(), s.remote), 0u) << rig.all();
        EXPECT_EQ(treeOf(s.disk("")), treeOf(site.path())) << rig.all();

        // Edits: a file grows, one shrinks, one is new, one is emptied.
        const auto now = std::chrono::system_clock::now() - std::chrono::seconds(5);
        site.write("index.html", "<html>second, and longer</html>", now);
        site.write("with space/a file.txt", "s", now);
        site.write("n1/new.txt", "new", now);
        site.write(".htaccess", "", now);
        EXPECT_EQ(rig.run(site.path(), s.remote), 0u) << rig.all();
        EXPECT_EQ(treeOf(s.disk("")), treeOf(site.path())) << rig.all();

        // A store cut after 2 MiB, then the next passes.
        site.write("big.bin", bytes(5 << 20, 2), std::chrono::system_clock::now() -
                                                     std::chrono::seconds(5));
        bool cut = false;
        rig.client.OnProgress = [&](std::int64_t sent, std::int64_t) {
            if (!cut && sent >= (2 << 20)) {
                cut = true;
                rig.client.Abort();
            }
        };
        EXPECT_EQ(rig.run(site.path(), s.remote), 1u) << rig.all();
        ASSERT_TRUE(cut);
        rig.client.OnProgress = nullptr;
        EXPECT_EQ(readFile(s.disk("big.bin")), bytes(5 << 20, 1)) << "the old file stays whole";
        std::uint64_t owed = 1;
        for (int i = 0; i < s.resumePasses && owed; ++i)
            owed = rig.run(site.path(), s.remote);
        EXPECT_EQ(owed, 0u) << rig.all();
        EXPECT_EQ(treeOf(s.disk("")), treeOf(site.path())) << rig.all();
        if (s.resumePasses == 1) {
            EXPECT_NE(rig.all().find("resumed at byte "), std::string::npos) << rig.all();
        }
        const Pane2 p2 = rig.pane2();
        for (const std::string& said : s.saidOnce)
            EXPECT_EQ(p2.count(said), 1) << said << "\n" << rig.all();
    }
    for (const auto& why : skipped)
        std::cout << "[ SKIPPED  ] " << why << "\n";
}

} // namespace

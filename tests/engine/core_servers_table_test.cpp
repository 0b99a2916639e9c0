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
#include "tests/support/LinuxSide.h"
#include "tests/support/PackagedFtpServer.h"
#include "tests/support/ScriptedFtpPeer.h"
#include "tests/support/SshSftpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsFiles.h"
#include "tests/support/VsftpdServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include <algorithm>
#include <cctype>
#include <optional>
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
    // appends to, two where its try of an append drops the connection.
    int resumePasses = 1;
    bool resumes = true; // false: the cut file is sent again whole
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
            lines.emplace_back(2, line);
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

// Waits (bounded) until the file has kept its size for a while: the
// server may still write what it took before the cut.
void settled(const std::string& file) {
    std::int64_t last = -2;
    for (int same = 0, i = 0; same < 4 && i < 100; ++i) {
        std::error_code ec;
        const auto now = std::int64_t(std::filesystem::file_size(file, ec));
        same = !ec && now == last ? same + 1 : 0;
        last = ec ? -1 : now;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// As the server's own user would have written it.
void writeAsFolderOwner(const std::string& file, const std::string& content) {
    std::ofstream(testsupport::fsPath(file), std::ios::binary | std::ios::trunc) << content;
    testsupport::LinuxHandToFolderOwner(testsupport::LinuxPath(file));
}

// The servers of the table, each started by its name alone; a name whose
// server cannot run here gives the reason in skipped.
const std::vector<std::string> kServers = {
    "pyftpdlib",        "pyftpdlib over TLS",
    "vsftpd",           "vsftpd over TLS",            "ProFTPD",
    "ProFTPD over TLS", "ProFTPD AllowOverwrite off", "ProFTPD AllowStoreRestart off",
    "ProFTPD AllowOverwrite and AllowStoreRestart off",
    "Pure-FTPd",        "Pure-FTPd over TLS",         "inetutils ftpd",
    "netkit ftpd",      "gesftpserver",               "rclone"};

testsupport::TlsFiles& certs() {
    static testsupport::TlsFiles files;
    return files;
}

std::optional<Site> site(const std::string& name, std::string& skipped) {
    // "... over TLS": FTP over TLS (AUTH TLS), required on control and data.
    const bool tls = name.ends_with(" over TLS");
    auto ftpLogin = [tls](auto s) {
        return [s, tls](ftp::TFtpClient& c) {
            c.HostName = (tls ? "ftpes://" : "") + s->hostPort();
            c.UserName = s->user();
            c.PassWord = s->password();
            c.CaFile = certs().caFile();
        };
    };
    const std::string cert = tls ? certs().cert("good") : "", key = tls ? certs().key("good") : "";
    if (name.starts_with("pyftpdlib")) {
        testsupport::FtpServer::Options o;
        if (tls) {
            o.tls = "explicit";
            o.tlsCert = cert;
            o.tlsKey = key;
        }
        auto s = std::make_shared<testsupport::FtpServer>(o);
        std::filesystem::create_directories(s->path("www"));
        return Site{name, ftpLogin(s), "/www/",
                    [s](const std::string& r) { return s->path("www/" + r); }, s};
    }
    if (name.starts_with("vsftpd")) {
        if (skipped = testsupport::VsftpdServer::Unavailable(); !skipped.empty())
            return std::nullopt;
        auto s = std::make_shared<testsupport::VsftpdServer>(cert, key);
        return Site{name,
                    [s, tls](ftp::TFtpClient& c) {
                        c.HostName = (tls ? "ftpes://" : "") + s->hostPort();
                        c.CaFile = certs().caFile();
                    },
                    "/www/", [s](const std::string& r) { return s->path("www/" + r); }, s};
    }
    if (name.starts_with("ProFTPD") || name.starts_with("Pure-FTPd")) {
        const auto kind =
            name.starts_with("Pure-FTPd") ? PackagedFtpServer::PureFtpd : PackagedFtpServer::ProFtpd;
        if (skipped = PackagedFtpServer::Unavailable(kind); !skipped.empty())
            return std::nullopt;
        testsupport::ProFtpdRules rules;
        std::vector<std::string> said;
        if (name.find("AllowOverwrite") != std::string::npos) {
            rules.allowOverwrite = false;
            said.push_back("will not rename over an existing file");
        }
        if (name.find("AllowStoreRestart") != std::string::npos) {
            rules.allowStoreRestart = false;
            said.push_back("will not resume a store");
        }
        const bool resumes = rules.allowStoreRestart;
        auto s = std::make_shared<PackagedFtpServer>(kind, cert, key, rules);
        s->mkdir("www");
        return Site{name, ftpLogin(s), "/www/",
                    [s](const std::string& r) { return s->path("www/" + r); }, s, said, 1, resumes};
    }
    if (name.ends_with("ftpd")) {
        const auto kind = name == "inetutils ftpd" ? testsupport::InetdFtpServer::Inetutils
                                                   : testsupport::InetdFtpServer::Netkit;
        if (skipped = testsupport::InetdFtpServer::Unavailable(kind); !skipped.empty())
            return std::nullopt;
        auto s = std::make_shared<testsupport::InetdFtpServer>(kind);
        return Site{name, [s](ftp::TFtpClient& c) { c.HostName = s->hostPort(); },
                    s->folder() + "/", [s](const std::string& r) { return s->path(r); }, s};
    }
    const auto kind = name == "rclone" ? testsupport::SshSftpServer::Rclone
                                       : testsupport::SshSftpServer::Gesftp;
    if (skipped = testsupport::SshSftpServer::Unavailable(kind); !skipped.empty())
        return std::nullopt;
    auto s = std::make_shared<testsupport::SshSftpServer>(kind);
    std::filesystem::create_directories(s->path("www"));
    Site out{name,
             [s](ftp::TFtpClient& c) {
                 c.HostName = "sftp://" + s->hostPort();
                 c.UserName = s->user();
                 c.PassWord = s->password();
                 c.KnownHostsFile = s->knownHostsFile();
             },
             s->remote("www/"), [s](const std::string& r) { return s->path("www/" + r); }, s,
             // SFTP version 3 renames to free names only.
             {"cannot rename over an existing file"}};
    if (kind == testsupport::SshSftpServer::Rclone) {
        // Its try of an append drops the connection: the whole file at the next pass.
        out.resumePasses = 2;
        out.resumes = false;
        out.saidOnce = {"will not resume a store"};
    }
    return out;
}

class ServerPasses : public ::testing::TestWithParam<std::string> {};

TEST_P(ServerPasses, firstPassEditsAndACutStoreEndWithTheServerHoldingTheTree) {
    std::string skipped;
    const std::optional<Site> found = site(GetParam(), skipped);
    if (!found)
        GTEST_SKIP() << skipped;
    const Site& s = *found;
    {
        TempDir local;
        local.write("index.html", "<html>first</html>", kOld);
        local.write("empty.bin", "", kOld);
        local.write("big.bin", bytes(5 << 20, 1), kOld);
        local.write("with space/a file.txt", "spaced", kOld);
        local.write("ünï/çødé ü.txt", "utf-8 names", kOld);
        local.write("n1/n2/n3/deep.txt", "deep", kOld);
        local.write(".htaccess", "Deny from none", kOld);
        Rig rig;
        s.login(rig.client);

        EXPECT_EQ(rig.run(local.path(), s.remote), 0u) << rig.all();
        EXPECT_EQ(treeOf(s.disk("")), treeOf(local.path())) << rig.all();

        // Edits: a file grows, one shrinks, one is new, one is emptied.
        const auto now = std::chrono::system_clock::now() - std::chrono::seconds(5);
        local.write("index.html", "<html>second, and longer</html>", now);
        local.write("with space/a file.txt", "s", now);
        local.write("n1/new.txt", "new", now);
        local.write(".htaccess", "", now);
        EXPECT_EQ(rig.run(local.path(), s.remote), 0u) << rig.all();
        EXPECT_EQ(treeOf(s.disk("")), treeOf(local.path())) << rig.all();

        // A store cut after 2 MiB, then the next passes.
        local.write("big.bin", bytes(5 << 20, 2), std::chrono::system_clock::now() -
                                                     std::chrono::seconds(5));
        bool cut = false;
        rig.client.OnProgress = [&](std::int64_t sent, std::int64_t) {
            if (!cut && sent >= (2 << 20)) {
                cut = true;
                rig.client.Abort();
            }
        };
        EXPECT_EQ(rig.run(local.path(), s.remote), 1u) << rig.all();
        ASSERT_TRUE(cut);
        rig.client.OnProgress = nullptr;
        EXPECT_EQ(readFile(s.disk("big.bin")), bytes(5 << 20, 1)) << "the old file stays whole";
        // What the server kept of the cut store varies: ProFTPD may keep
        // nothing, and gesftpserver, which writes the pieces sent ahead out
        // of order, may keep a hole. Where it kept no whole first part, the
        // first MiB stands in for it.
        const std::string temp = s.disk(".big.bin.wendlemoor-part");
        settled(temp);
        const std::string sent = bytes(5 << 20, 2);
        const std::string kept = std::filesystem::exists(temp) ? readFile(temp) : std::string();
        if (kept.empty() || kept.size() > sent.size() || sent.compare(0, kept.size(), kept) != 0)
            writeAsFolderOwner(temp, sent.substr(0, 1 << 20));
        std::uint64_t owed = 1;
        for (int i = 0; i < s.resumePasses && owed; ++i)
            owed = rig.run(local.path(), s.remote);
        EXPECT_EQ(owed, 0u) << rig.all();
        EXPECT_EQ(treeOf(s.disk("")), treeOf(local.path())) << rig.all();
        if (s.resumes) {
            EXPECT_NE(rig.all().find("resumed at byte "), std::string::npos) << rig.all();
        }
        // A temporary file of ours left from before: replaced, even where
        // the server will not store over a file.
        writeAsFolderOwner(s.disk(".index.html.wendlemoor-part"), "left over");
        local.write("index.html", "<html>third</html>",
                   std::chrono::system_clock::now() - std::chrono::seconds(5));
        EXPECT_EQ(rig.run(local.path(), s.remote), 0u) << rig.all();
        EXPECT_EQ(treeOf(s.disk("")), treeOf(local.path())) << rig.all();

        const Pane2 p2 = rig.pane2();
        for (const std::string& said : s.saidOnce)
            EXPECT_EQ(p2.count(said), 1) << said << "\n" << rig.all();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerPasses, ::testing::ValuesIn(kServers),
                         [](const auto& info) {
                             std::string name;
                             for (char c : info.param)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// A server without SIZE: what arrived is checked by MLST's size before it
// takes its name, and a server that tells no size at all is said to get
// its files renamed on the store's reply alone. Each said once.
TEST(Servers, withoutSizeTheCheckIsMadeAnotherWayAndSaid) {
    using testsupport::ScriptedFtpPeer;
    struct Case {
        std::string name, feat, mlstSize; // mlstSize: "" for no MLST reply scripted
        bool renamed;
        std::string said;
    };
    for (const Case& k : std::vector<Case>{
             {"MLST tells the size", "211-Features:\r\n MLST size*;\r\n211 End\r\n", "8", true,
              "checked by the size MLST gives"},
             {"MLST tells a short size", "211-Features:\r\n MLST size*;\r\n211 End\r\n", "3",
              false, "checked by the size MLST gives"},
             {"no FEAT, no listing", "500 Unknown command\r\n", "", true,
              "a file takes its name on the reply to its store alone"}}) {
        SCOPED_TRACE(k.name);
        ScriptedFtpPeer peer;
        ScriptedFtpPeer::Action noSize;
        noSize.reply = "502 Command not implemented\r\n";
        peer.always("SIZE", noSize);
        ScriptedFtpPeer::Action feat;
        feat.reply = k.feat;
        peer.always("FEAT", feat);
        if (!k.mlstSize.empty()) {
            ScriptedFtpPeer::Action mlst;
            mlst.reply = "250-Listing\r\n type=file;size=" + k.mlstSize + "; x\r\n250 End\r\n";
            peer.always("MLST", mlst);
        }
        ScriptedFtpPeer::Action noList;
        noList.reply = "502 Command not implemented\r\n";
        peer.always("LIST", noList);
        TempDir site;
        site.write("a.txt", "the file", kOld);
        site.write("b.txt", "the file", kOld);
        Rig rig;
        rig.client.HostName = peer.hostPort();
        rig.client.UserName = "u";
        rig.client.PassWord = "p";
        rig.run(site.path(), "/");
        const auto files = peer.files();
        EXPECT_EQ(files.count("/a.txt"), k.renamed ? 1u : 0u) << rig.all();
        EXPECT_EQ(files.count("/b.txt"), k.renamed ? 1u : 0u) << rig.all();
        EXPECT_EQ(rig.pane2().count(k.said), 1) << rig.all();
        if (!k.renamed) {
            EXPECT_EQ(peer.count("RNFR"), 0);
            EXPECT_EQ(files.count("/.a.txt.wendlemoor-part"), 0u) << "our copy goes";
        }
    }
}

// A server that refuses RNTO over the old file, and then once more after
// the old file went: the new copy is the only one left, so it stays under
// its temporary name and the next pass puts it in place.
TEST(Servers, aRenameRefusedAfterTheOldFileWentKeepsTheNewCopy) {
    using testsupport::ScriptedFtpPeer;
    ScriptedFtpPeer peer;
    TempDir local;
    local.write("a.txt", "old", kOld);
    Rig rig;
    rig.client.HostName = peer.hostPort();
    rig.client.UserName = "u";
    rig.client.PassWord = "p";
    EXPECT_EQ(rig.run(local.path(), "/"), 0u) << rig.all();
    ASSERT_EQ(peer.files().at("/a.txt"), "old");

    local.write("a.txt", "new", std::chrono::system_clock::now() - std::chrono::seconds(5));
    ScriptedFtpPeer::Action refuse;
    refuse.reply = "550 Rename permission denied\r\n";
    peer.on("RNTO", refuse);
    peer.on("RNTO", refuse);
    EXPECT_EQ(rig.run(local.path(), "/"), 1u) << rig.all();
    EXPECT_EQ(peer.files().count("/a.txt"), 0u);
    EXPECT_EQ(peer.files().at("/.a.txt.wendlemoor-part"), "new") << rig.all();
    EXPECT_EQ(rig.pass.PendingFiles.size(), 1u);

    EXPECT_EQ(rig.run(local.path(), "/"), 0u) << rig.all();
    EXPECT_EQ(peer.files().at("/a.txt"), "new");
    EXPECT_EQ(peer.files().count("/.a.txt.wendlemoor-part"), 0u);
}

} // namespace

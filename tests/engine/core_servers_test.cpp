// Whole passes against real servers that take no commands sent ahead as the
// others do (twisted's, aioftp): a small tree, a second pass after edits,
// and a cut store resumed, each ending with the server's disk equal to the
// local tree and no temporary file left.

#include "engine/SyncPass.h"

#include "ftp/FtpClient.h"
#include "platform/DateTime.h"
#include "search/Exclusions.h"
#include "search/FindFile.h"
#include "tests/support/PythonFtpServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>


using testsupport::PythonFtpServer;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

const auto kOld = std::chrono::system_clock::now() - std::chrono::hours(72);

std::string bytesOf(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = char((i * 131 + i / 4096 + seed) & 0xff);
    return s;
}

struct Rig {
    SyncPass::TSyncPass pass;
    FindFile::TFindFile search;
    ftp::TFtpClient client;
    std::vector<std::pair<int, std::string>> lines;

    explicit Rig(const PythonFtpServer& s) {
        pass.Running = true;
        pass.FirstSearch = false;
        search.Exclusions = FindFile::TExclusions::Make(true, std::nullopt);
        search.OnFound = [this](FindFile::TFindFile*, const std::string& folder,
                                platform::TSearchRec& entry) {
            for (auto& l : pass.EntryFound(folder, entry))
                lines.push_back({1, l});
        };
        pass.UploadOptions.CreateFolders = true;
        client.Timeout = 10;
        client.HostName = s.hostPort();
        client.UserName = s.user();
        client.PassWord = s.password();
        client.OnDisplay = [this](ftp::TFtpClient*, const std::string& l) {
            lines.push_back({3, l});
        };
    }
    void walk(const std::string& local) {
        lines.clear();
        pass.BeginPass(local, "/", platform::FileTimeNow());
        search.SetLocation(local);
        search.SetFilename("*.*");
        search.Execute();
    }
    std::uint64_t upload() {
        const auto owed = pass.Upload(
            client, [this](const std::string& t, int p) { lines.push_back({p, t}); },
            platform::FileTimeNow());
        pass.PassCompleted();
        return owed;
    }
    std::string pane(int p) const {
        std::string out;
        for (const auto& [at, l] : lines)
            if (at == p)
                out += l + "\n";
        return out;
    }
    int count(const std::string& text) const {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.second.find(text) != std::string::npos;
        }));
    }
};

// Every regular file under the folder, by relative name: its size and a
// digest of its bytes (a failure then prints short).
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file())
            continue;
        const std::string bytes = readFile(e.path().string());
        std::uint64_t h = 1469598103934665603ull;
        for (const unsigned char c : bytes)
            h = (h ^ c) * 1099511628211ull;
        out[std::filesystem::relative(e.path(), root).string()] =
            std::to_string(bytes.size()) + " bytes, " + std::to_string(h);
    }
    return out;
}

// twisted takes every command line as Latin-1: a name's UTF-8 bytes land
// on its disk as the UTF-8 of those Latin-1 letters, whatever the client
// does. Its disk is compared under that spelling.
std::map<std::string, std::string> asStored(std::map<std::string, std::string> files,
                                            PythonFtpServer::Kind kind) {
    if (kind != PythonFtpServer::Twisted)
        return files;
    std::map<std::string, std::string> out;
    for (auto& [name, digest] : files) {
        std::string spelt;
        for (const unsigned char c : name) {
            if (c < 0x80) {
                spelt += char(c);
            } else {
                spelt += char(0xc0 | (c >> 6));
                spelt += char(0x80 | (c & 0x3f));
            }
        }
        out[spelt] = digest;
    }
    return out;
}

class ServerPasses : public ::testing::TestWithParam<PythonFtpServer::Kind> {};

TEST_P(ServerPasses, firstPassEditsAndAResumeLeaveTheServerEqualToTheTree) {
    if (auto why = PythonFtpServer::Unavailable(GetParam()); !why.empty())
        GTEST_SKIP() << why;
    PythonFtpServer server(GetParam());
    TempDir site;
    site.write("index.html", "<html>", kOld);
    site.write("a/b/c.txt", "deep", kOld);
    site.write("empty.bin", "", kOld);
    site.write("big.bin", bytesOf(5 << 20, 1), kOld);
    site.write("with space \xc3\xa9t\xc3\xa9.txt", "utf-8", kOld);
    site.write(".htaccess", "Deny from all", kOld);
    Rig rig(server);
    rig.walk(site.path());
    EXPECT_EQ(rig.upload(), 0u) << rig.pane(2) << rig.pane(3);
    EXPECT_EQ(tree(server.path("")), asStored(tree(site.path()), GetParam())) << rig.pane(2);
    // twisted fails stores sent with PASV, aioftp answers commands sent
    // together out of order: each is found, and said, once.
    EXPECT_EQ(rig.count("one command at a time from now on"), 1) << rig.pane(3);
    EXPECT_TRUE(rig.client.SendsOneAtATime());

    // Edits: a changed file (a rename over the old one, which aioftp
    // refuses: the old one goes first), a new one, a changed large one.
    site.write("index.html", "<html>2", kOld - std::chrono::hours(1));
    site.write("a/new.txt", "new", kOld);
    site.write("big.bin", bytesOf(5 << 20, 2), kOld - std::chrono::hours(1));
    rig.walk(site.path());
    EXPECT_EQ(rig.upload(), 0u) << rig.pane(2);
    EXPECT_EQ(tree(server.path("")), asStored(tree(site.path()), GetParam())) << rig.pane(2);

    // A store cut part-way (the connection ends as at a Stop), then the
    // next pass: it resumes where the server can (twisted has no APPE: the
    // whole file again), and the file is whole under its name.
    const std::string large = bytesOf(3 << 20, 3);
    site.write("large.bin", large, kOld);
    bool cut = false;
    rig.client.OnProgress = [&](std::int64_t sent, std::int64_t total) {
        if (!cut && total == std::int64_t(large.size()) && sent >= (2 << 20)) {
            cut = true;
            rig.client.Abort();
        }
    };
    rig.walk(site.path());
    EXPECT_EQ(rig.upload(), 1u) << rig.pane(2);
    EXPECT_TRUE(cut);
    rig.client.OnProgress = nullptr;
    rig.walk(site.path());
    EXPECT_EQ(rig.upload(), 0u) << rig.pane(2);
    EXPECT_EQ(tree(server.path("")), asStored(tree(site.path()), GetParam())) << rig.pane(2);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerPasses,
                         ::testing::Values(PythonFtpServer::Twisted, PythonFtpServer::Aioftp),
                         [](const auto& info) { return std::string(PythonFtpServer::Name(info.param)); });

} // namespace

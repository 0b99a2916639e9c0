// TFtpClient's size check and resume on each SFTP server we test on. The
// size is read without opening the file to write (rclone empties a file at
// every write-open), and a resume counts only where the bytes before it are
// still there afterwards.

#include "ftp/FtpClient.h"
#include "tests/ftp/FtpTestUtil.h"
#include "tests/support/SftpServer.h"
#include "tests/support/SshSftpServer.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

using testsupport::readFile;
using testsupport::SshSftpServer;
using testsupport::TempDir;

namespace {

struct Served {
    std::string name;
    std::function<void(ftp::TFtpClient&)> login;
    std::function<std::string(const std::string&)> remote, disk;
    std::shared_ptr<void> keep;
    // Keeps what a file holds when it is opened to append.
    bool keepsOnAppend = true;
};

std::vector<Served> servers(std::vector<std::string>& skipped) {
    std::vector<Served> out;
    {
        auto s = std::make_shared<testsupport::SftpServer>();
        out.push_back({"asyncssh",
                       [s](ftp::TFtpClient& c) {
                           c.HostName = "sftp://" + s->hostPort();
                           c.UserName = s->user();
                           c.PassWord = s->password();
                           c.KnownHostsFile = s->knownHostsFile();
                       },
                       [](const std::string& r) { return "/" + r; },
                       [s](const std::string& r) { return s->path(r); }, s});
    }
    struct Kind {
        SshSftpServer::Kind kind;
        bool cacheWrites;
        std::string name;
    };
    for (const Kind& k : {Kind{SshSftpServer::Gesftp, false, "gesftpserver"},
                          Kind{SshSftpServer::Rclone, false, "rclone"},
                          Kind{SshSftpServer::Rclone, true, "rclone, writes cached"}}) {
        if (auto why = SshSftpServer::Unavailable(k.kind); !why.empty()) {
            skipped.push_back(why);
            continue;
        }
        auto s = std::make_shared<SshSftpServer>(k.kind, k.cacheWrites);
        out.push_back({k.name,
                       [s](ftp::TFtpClient& c) {
                           c.HostName = "sftp://" + s->hostPort();
                           c.UserName = s->user();
                           c.PassWord = s->password();
                           c.KnownHostsFile = s->knownHostsFile();
                       },
                       [s](const std::string& r) { return s->remote(r); },
                       [s](const std::string& r) { return s->path(r); }, s,
                       k.kind != SshSftpServer::Rclone});
    }
    return out;
}

TEST(SftpServers, sizeLeavesTheFileWholeAndAMissingFileKeepsTheConnection) {
    std::vector<std::string> skipped;
    for (const Served& s : servers(skipped)) {
        SCOPED_TRACE(s.name);
        ftp::TFtpClient c;
        ftptest::Recorder rec;
        rec.attach(c);
        s.login(c);
        TempDir local;
        ASSERT_TRUE(c.Connect()) << c.ErrorMessage();
        const std::string bytes = ftptest::binaryBytes(70000, 3);
        const std::vector<std::pair<std::string, std::string>> files = {
            {"a.bin", bytes}, {"empty", ""}, {"last", "x"}};
        for (const auto& [name, content] : files) {
            c.LocalFileName = local.write(name, content);
            c.HostFileName = s.remote(name);
            ASSERT_TRUE(c.Put()) << c.ErrorMessage() << "\n" << rec.all();
        }
        // Asked after other stores: the empty file's size as the server tells it.
        for (const auto& [name, content] : files) {
            std::int64_t size = -1;
            EXPECT_TRUE(c.Size(s.remote(name), size)) << c.ErrorMessage() << "\n" << rec.all();
            EXPECT_EQ(size, std::int64_t(content.size()));
            EXPECT_EQ(readFile(s.disk(name)), content) << "the size check wrote to the file";
        }
        std::int64_t size = 0;
        EXPECT_FALSE(c.Size(s.remote("missing.bin"), size));
        EXPECT_EQ(c.LastResponseCode(), 550) << c.ErrorMessage();
        EXPECT_TRUE(c.Connected());
        EXPECT_FALSE(std::filesystem::exists(s.disk("missing.bin"))) << "made by the size check";
        std::int64_t again = -1;
        EXPECT_TRUE(c.Size(s.remote("a.bin"), again)) << c.ErrorMessage();
        EXPECT_EQ(again, 70000);
        c.Quit();
    }
    for (const auto& why : skipped)
        std::cout << "[ SKIPPED  ] " << why << "\n";
}

// A cut store's rest, appended: whole where the server keeps the first
// part. Where it does not (rclone empties the file, and with writes cached
// takes the rest at its offset behind zeros), a file of our own shows it
// before the cut file is touched: refused with 504, and every later resume
// to that server before anything is sent.
TEST(SftpServers, aResumeCountsOnlyWhereTheBytesBeforeItStayed) {
    std::vector<std::string> skipped;
    for (const Served& s : servers(skipped)) {
        SCOPED_TRACE(s.name);
        ftp::TFtpClient c;
        ftptest::Recorder rec;
        rec.attach(c);
        s.login(c);
        TempDir local;
        const std::string whole = ftptest::binaryBytes(300000, 5);
        ASSERT_TRUE(c.Connect()) << c.ErrorMessage();
        c.LocalFileName = local.write("part", whole.substr(0, 200000));
        c.HostFileName = s.remote("big.bin");
        ASSERT_TRUE(c.Put()) << c.ErrorMessage();
        c.LocalFileName = local.write("big", whole);
        c.ResumeOffset = 200000;
        const bool resumed = c.Put();
        EXPECT_EQ(resumed, s.keepsOnAppend) << c.ErrorMessage() << "\n" << rec.all();
        if (resumed) {
            EXPECT_EQ(c.BytesStored(), 300000);
            EXPECT_EQ(readFile(s.disk("big.bin")), whole);
            continue;
        }
        if (c.Connected()) {
            EXPECT_EQ(c.LastResponseCode(), 504) << c.ErrorMessage();
        } else {
            ASSERT_TRUE(c.Connect()) << c.ErrorMessage();
        }
        // Tried on a file of our own first: the cut file is as it was.
        std::int64_t size = -1;
        EXPECT_TRUE(c.Size(s.remote("big.bin"), size));
        EXPECT_EQ(size, 200000);
        EXPECT_EQ(rec.with("> PUT (from byte").size(), 0u) << rec.all();
        const auto putsBefore = rec.with("> PUT").size();
        EXPECT_FALSE(c.Put());
        EXPECT_EQ(c.LastResponseCode(), 504) << c.ErrorMessage();
        EXPECT_EQ(rec.with("> PUT").size(), putsBefore) << "nothing was sent";
        // The whole file, as the caller then sends it.
        c.ResumeOffset = 0;
        EXPECT_TRUE(c.Put()) << c.ErrorMessage();
        EXPECT_TRUE(c.Size(s.remote("big.bin"), size));
        EXPECT_EQ(size, 300000);
        c.Quit();
        EXPECT_EQ(readFile(s.disk("big.bin")), whole);
    }
    for (const auto& why : skipped)
        std::cout << "[ SKIPPED  ] " << why << "\n";
}

} // namespace

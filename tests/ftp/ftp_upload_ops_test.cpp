// The operations a whole-file upload is built from (a store from the
// caller's descriptor, from an offset, the size on the server, rename over
// an existing file, remove, folders), each against the real servers the
// program meets: pyftpdlib, vsftpd over TLS and an SFTP server.

#include "ftp/FtpClient.h"
#include "tests/ftp/FtpTestUtil.h"
#include "tests/support/FtpServer.h"
#include "tests/support/SftpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsFiles.h"
#include "tests/support/VsftpdServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

using testsupport::readFile;
using testsupport::TempDir;

namespace {

testsupport::TlsFiles& certs() {
    static testsupport::TlsFiles files;
    return files;
}

// One running server and a client set up for it; path() is where the
// server keeps a remote name under its root.
struct Peer {
    std::string name;
    std::shared_ptr<void> server;
    std::function<void(ftp::TFtpClient&)> setUp;
    std::function<std::string(const std::string&)> path;
};

Peer pyftpdlib() {
    auto s = std::make_shared<testsupport::FtpServer>();
    std::filesystem::create_directories(s->path("www"));
    return {"pyftpdlib", s,
            [s](ftp::TFtpClient& c) {
                c.HostName = s->hostPort();
                c.UserName = s->user();
                c.PassWord = s->password();
            },
            [s](const std::string& rel) { return s->path(rel); }};
}

Peer vsftpd() {
    auto s = std::make_shared<testsupport::VsftpdServer>(certs().cert("good"), certs().key("good"));
    return {"vsftpd", s,
            [s](ftp::TFtpClient& c) {
                c.HostName = "ftpes://" + s->hostPort();
                c.CaFile = certs().caFile();
            },
            [s](const std::string& rel) { return s->path(rel); }};
}

Peer sftp() {
    auto s = std::make_shared<testsupport::SftpServer>();
    std::filesystem::create_directories(s->path("www"));
    return {"sftp", s,
            [s](ftp::TFtpClient& c) {
                c.HostName = "sftp://" + s->hostPort();
                c.UserName = s->user();
                c.PassWord = s->password();
                c.KnownHostsFile = s->knownHostsFile();
            },
            [s](const std::string& rel) { return s->path(rel); }};
}

std::vector<Peer> peers() {
    std::vector<Peer> out{pyftpdlib(), sftp()};
    if (testsupport::VsftpdServer::Unavailable().empty())
        out.push_back(vsftpd());
    return out;
}

} // namespace

TEST(FtpUploadOps, storeFromADescriptorThenSizeThenRenameOverTheOldFile_onEveryServer) {
    for (Peer& p : peers()) {
        SCOPED_TRACE(p.name);
        ftp::TFtpClient c;
        ftptest::Recorder rec;
        rec.attach(c);
        p.setUp(c);
        TempDir local;
        const std::string bytes = ftptest::binaryBytes(70001);
        std::filesystem::create_directories(std::filesystem::path(p.path("www")));
        std::ofstream(p.path("www/page.html")) << "old page";
        ASSERT_TRUE(c.Connect()) << c.ErrorMessage() << rec.all();

        const int fd = ::open(local.write("page.html", bytes).c_str(), O_RDONLY);
        c.LocalFileDescriptor = fd;
        c.LocalFileName = "page.html";
        c.HostFileName = "/www/.page.html.part";
        ASSERT_TRUE(c.Put()) << c.ErrorMessage() << rec.all();
        EXPECT_EQ(c.BytesStored(), 70001);
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the caller's descriptor stays open";
        EXPECT_EQ(readFile(p.path("www/page.html")), "old page");

        std::int64_t size = -1;
        ASSERT_TRUE(c.Size("/www/.page.html.part", size)) << c.ErrorMessage() << rec.all();
        EXPECT_EQ(size, 70001);
        const bool sftp = p.name == "sftp";
        if (!sftp) {
            EXPECT_FALSE(c.Size("/www/none.html", size));
            EXPECT_EQ(c.LastResponseCode(), 550) << c.ErrorMessage();
            EXPECT_TRUE(c.Connected());
        }

        ASSERT_TRUE(c.Rename("/www/.page.html.part", "/www/page.html"))
            << c.ErrorMessage() << rec.all();
        EXPECT_EQ(readFile(p.path("www/page.html")), bytes);
        EXPECT_FALSE(std::filesystem::exists(p.path("www/.page.html.part")));
        // SFTP version 3 renames only to a free name: said, once.
        EXPECT_EQ(rec.all().find("the replace is not atomic here") != std::string::npos, sftp);

        // Resume: the server holds the first part; the rest is appended.
        ::lseek(fd, 0, SEEK_SET);
        c.LocalFileDescriptor = -1;
        c.LocalFileName = local.write("head", bytes.substr(0, 30000));
        c.HostFileName = "/www/.big.part";
        ASSERT_TRUE(c.Put()) << c.ErrorMessage() << rec.all();
        c.LocalFileDescriptor = fd;
        c.ResumeOffset = 30000;
        ASSERT_TRUE(c.Put()) << c.ErrorMessage() << rec.all();
        c.ResumeOffset = 0;
        EXPECT_EQ(c.BytesStored(), 70001);
        EXPECT_EQ(readFile(p.path("www/.big.part")), bytes);
        ::close(fd);
        c.LocalFileDescriptor = -1;

        ASSERT_TRUE(c.Delete("/www/.big.part")) << c.ErrorMessage() << rec.all();
        EXPECT_FALSE(std::filesystem::exists(p.path("www/.big.part")));
        EXPECT_FALSE(c.Delete("/www/.big.part"));
        EXPECT_TRUE(c.Connected());

        bool exists = true;
        EXPECT_EQ(c.FolderExists("/www/new", exists), !sftp) << c.ErrorMessage() << rec.all();
        EXPECT_FALSE(exists);
        ASSERT_TRUE(c.MakeFolder("/www/new")) << c.ErrorMessage() << rec.all();
        EXPECT_EQ(c.FolderExists("/www/new", exists), !sftp) << c.ErrorMessage() << rec.all();
        EXPECT_EQ(exists, !sftp);
        EXPECT_TRUE(std::filesystem::is_directory(p.path("www/new")));
        EXPECT_FALSE(c.MakeFolder("/www/new"));
        // Back in the login folder: a relative name lands where it did.
        c.LocalFileName = local.write("rel", "relative");
        c.HostFileName = "www/rel.txt";
        ASSERT_TRUE(c.Put()) << c.ErrorMessage() << rec.all();
        EXPECT_EQ(readFile(p.path("www/rel.txt")), "relative");
        EXPECT_TRUE(c.Quit()) << c.ErrorMessage();
    }
}

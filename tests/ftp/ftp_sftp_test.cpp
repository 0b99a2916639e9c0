// TFtpClient over SFTP against a real SSH server on loopback (asyncssh's SFTP
// server with a host key made for the test).

#include "ftp/FtpClient.h"
#include "tests/ftp/FtpTestUtil.h"
#include "tests/support/SftpServer.h"

#include <filesystem>
#include <gtest/gtest.h>

using testsupport::readFile;
using testsupport::SftpServer;
using testsupport::TempDir;

namespace {

class SftpTest : public ::testing::Test {
protected:
    void SetUp() override {
        client.HostName = "sftp://" + server.hostPort();
        client.UserName = server.user();
        client.PassWord = server.password();
        client.KnownHostsFile = server.knownHostsFile();
        rec.attach(client);
    }
    bool put(const std::string& localName, const std::string& bytes, const std::string& remote) {
        client.LocalFileName = local.write(localName, bytes);
        client.HostFileName = remote;
        return client.Put();
    }

    SftpServer server;
    TempDir local;
    ftp::TFtpClient client;
    ftptest::Recorder rec;
};

TEST_F(SftpTest, putsOverOneConnection_bytesArriveAndEveryStepIsShown) {
    std::filesystem::create_directories(server.path("www/img"));
    const std::string a = ftptest::binaryBytes(300000, 1), b = ftptest::binaryBytes(10, 2);
    ASSERT_TRUE(client.Connect()) << client.ErrorMessage() << "\n" << rec.all();
    ASSERT_TRUE(client.TypeSet());
    ASSERT_TRUE(put("a", a, "/www/img/a.png")) << client.ErrorMessage() << "\n" << rec.all();
    ASSERT_TRUE(put("b", b, "www/b.txt")) << client.ErrorMessage() << "\n" << rec.all();
    ASSERT_TRUE(client.Quit()) << client.ErrorMessage();
    std::cerr << rec.all();
    EXPECT_EQ(readFile(server.path("www/img/a.png")), a);
    EXPECT_EQ(readFile(server.path("www/b.txt")), b);
    EXPECT_EQ(server.count("connect 127.0.0.1"), 1);
}

} // namespace

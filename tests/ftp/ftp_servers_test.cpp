// TFtpClient against every FTP server we test on: pyftpdlib, vsftpd, ProFTPD
// and Pure-FTPd, plain and over TLS where the server offers it. Each store
// costs the same dialogue on each: EPSV and STOR, TYPE once per connection.

#include "ftp/FtpClient.h"
#include "tests/ftp/FtpTestUtil.h"
#include "tests/support/FtpServer.h"
#include "tests/support/PackagedFtpServer.h"
#include "tests/support/TlsFiles.h"
#include "tests/support/VsftpdServer.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

using testsupport::PackagedFtpServer;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

testsupport::TlsFiles& certs() {
    static testsupport::TlsFiles files;
    return files;
}

// One running server, whatever its kind: where to log in and where its files land.
struct Served {
    std::string name, host, user, password, folder; // folder: remote, where stores may go
    std::function<std::string(const std::string&)> path;
    std::shared_ptr<void> keep;
};

std::vector<Served> everyServer(bool tls, std::vector<std::string>& skipped) {
    std::vector<Served> out;
    const std::string scheme = tls ? "ftpes://" : "";
    {
        testsupport::FtpServer::Options o;
        if (tls) {
            o.tls = "explicit";
            o.tlsCert = certs().cert("good");
            o.tlsKey = certs().key("good");
        }
        auto s = std::make_shared<testsupport::FtpServer>(o);
        std::filesystem::create_directories(s->path("www"));
        out.push_back({"pyftpdlib", scheme + s->hostPort(), s->user(), s->password(), "/www/",
                       [s](const std::string& r) { return s->path(r); }, s});
    }
    if (tls) {
        if (auto why = testsupport::VsftpdServer::Unavailable(); why.empty()) {
            auto s = std::make_shared<testsupport::VsftpdServer>(certs().cert("good"),
                                                                 certs().key("good"));
            out.push_back({"vsftpd", scheme + s->hostPort(), "", "", "/www/",
                           [s](const std::string& r) { return s->path(r); }, s});
        } else {
            skipped.push_back("vsftpd: " + why);
        }
    }
    for (auto kind : {PackagedFtpServer::ProFtpd, PackagedFtpServer::PureFtpd}) {
        if (auto why = PackagedFtpServer::Unavailable(kind); !why.empty()) {
            skipped.push_back(why);
            continue;
        }
        auto s = tls ? std::make_shared<PackagedFtpServer>(kind, certs().cert("good"),
                                                           certs().key("good"))
                     : std::make_shared<PackagedFtpServer>(kind);
        s->mkdir("www");
        out.push_back({PackagedFtpServer::Name(kind), scheme + s->hostPort(), s->user(),
                       s->password(), "/www/", [s](const std::string& r) { return s->path(r); },
                       s});
    }
    return out;
}

TEST(FtpServers, storesArriveByteForByte_withTheSameDialogueOnEveryServer) {
    for (bool tls : {false, true}) {
        std::vector<std::string> skipped;
        for (const Served& s : everyServer(tls, skipped)) {
            SCOPED_TRACE(s.name + (tls ? " over TLS" : ""));
            ftp::TFtpClient c;
            ftptest::Recorder rec;
            rec.attach(c);
            c.HostName = s.host;
            c.UserName = s.user;
            c.PassWord = s.password;
            c.CaFile = certs().caFile();
            c.Timeout = 10;
            TempDir local;
            ASSERT_TRUE(c.Connect()) << c.ErrorMessage() << "\n" << rec.all();
            ASSERT_TRUE(c.TypeSet());
            const std::vector<std::string> contents = {ftptest::binaryBytes(4096, 1), "",
                                                       ftptest::binaryBytes(3 << 20, 2),
                                                       ftptest::binaryBytes(1, 3)};
            for (size_t i = 0; i < contents.size(); ++i) {
                c.LocalFileName = local.write("f" + std::to_string(i), contents[i]);
                c.HostFileName = s.folder + "f" + std::to_string(i) + ".bin";
                ASSERT_TRUE(c.Put()) << c.ErrorMessage() << "\n" << rec.all();
            }
            // A refusal keeps the connection in step for the next store.
            c.HostFileName = s.folder + "missing/x.bin";
            EXPECT_FALSE(c.Put());
            EXPECT_EQ(c.LastResponseCode() / 100, 5) << c.ErrorMessage();
            EXPECT_TRUE(c.Connected());
            c.HostFileName = s.folder + "after.bin";
            EXPECT_TRUE(c.Put()) << c.ErrorMessage() << "\n" << rec.all();
            EXPECT_TRUE(c.Quit()) << c.ErrorMessage();
            for (size_t i = 0; i < contents.size(); ++i)
                EXPECT_EQ(readFile(s.path("www/f" + std::to_string(i) + ".bin")), contents[i]);
            EXPECT_EQ(readFile(s.path("www/after.bin")), contents.back());

            std::vector<std::string> afterLogin;
            bool in = false;
            for (const auto& l : rec.with("> ")) {
                if (in)
                    afterLogin.push_back(l.substr(0, l.find(' ', 2)));
                in = in || l.starts_with("> PASS") || (s.user.empty() && l.starts_with("> USER"));
            }
            std::vector<std::string> expected;
            if (tls)
                expected = {"> PBSZ", "> PROT"};
            for (size_t i = 0; i < contents.size() + 2; ++i) {
                expected.push_back("> EPSV");
                if (i == 0)
                    expected.push_back("> TYPE");
                expected.push_back("> STOR");
            }
            expected.push_back("> QUIT");
            EXPECT_EQ(afterLogin, expected) << rec.all();
            if (tls) {
                EXPECT_EQ(rec.with("TLS connection: ").size(), 1u);
            }
        }
        for (const auto& why : skipped)
            std::cout << "[ SKIPPED  ] " << why << "\n";
    }
}

} // namespace

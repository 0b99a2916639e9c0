// TFtpClient over TLS against real servers on loopback: pyftpdlib's TLS
// handler (explicit and implicit) with certificates made for the test.

#include "ftp/FtpClient.h"
#include "tests/ftp/FtpTestUtil.h"
#include "tests/support/FtpServer.h"
#include "tests/support/TlsFiles.h"

#include <filesystem>
#include <gtest/gtest.h>

using testsupport::FtpServer;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::TlsFiles;

namespace {

TlsFiles& certs() {
    static TlsFiles files; // one set per run: RSA keys take a moment to make
    return files;
}

FtpServer::Options tlsServer(const std::string& mode, const std::string& stem = "good") {
    FtpServer::Options o;
    o.tls = mode;
    o.tlsCert = certs().cert(stem);
    o.tlsKey = certs().key(stem);
    return o;
}

struct Client {
    explicit Client(const FtpServer& server, const std::string& scheme) {
        c.HostName = scheme + server.hostPort();
        c.UserName = server.user();
        c.PassWord = server.password();
        c.CaFile = certs().caFile();
        rec.attach(c);
    }
    bool put(const std::string& localName, const std::string& bytes, const std::string& remote) {
        c.LocalFileName = local.write(localName, bytes);
        c.HostFileName = remote;
        return c.Put();
    }
    ftp::TFtpClient c;
    ftptest::Recorder rec;
    TempDir local;
};

TEST(FtpTls, explicitAndImplicit_filesArriveOverTlsAndThePasswordIsMaskedOnlyInPass) {
    struct Case {
        const char* mode;
        const char* scheme;
        std::vector<std::string> commands;
    };
    const std::vector<Case> cases = {
        {"explicit",
         "ftpes://",
         {"> AUTH TLS", "> USER tester", "> PASS ********", "> PBSZ 0", "> PROT P", "> PWD",
          "> EPSV", "> TYPE I", "> STOR /www/a.bin", "> EPSV", "> STOR /www/sub/b.bin", "> QUIT"}},
        {"implicit",
         "ftps://",
         {"> USER tester", "> PASS ********", "> PBSZ 0", "> PROT P", "> PWD", "> EPSV", "> TYPE I",
          "> STOR /www/a.bin", "> EPSV", "> STOR /www/sub/b.bin", "> QUIT"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        FtpServer server(tlsServer(k.mode));
        std::filesystem::create_directories(server.path("www/sub"));
        Client cl(server, k.scheme);
        const std::string a = ftptest::binaryBytes(300000, 1), b = ftptest::binaryBytes(5000, 2);
        ASSERT_TRUE(cl.c.Connect()) << cl.c.ErrorMessage() << "\n" << cl.rec.all();
        ASSERT_TRUE(cl.c.TypeSet());
        ASSERT_TRUE(cl.put("a", a, "/www/a.bin")) << cl.c.ErrorMessage() << "\n" << cl.rec.all();
        ASSERT_TRUE(cl.put("b", b, "/www/sub/b.bin")) << cl.c.ErrorMessage();
        ASSERT_TRUE(cl.c.Quit()) << cl.c.ErrorMessage();
        EXPECT_EQ(cl.rec.with("> "), k.commands);
        EXPECT_EQ(readFile(server.path("www/a.bin")), a);
        EXPECT_EQ(readFile(server.path("www/sub/b.bin")), b);
        EXPECT_EQ(cl.rec.with("TLS connection: TLSv1.").size(), 1u) << cl.rec.all();
        EXPECT_EQ(cl.rec.all().find(server.password()), std::string::npos);
        EXPECT_EQ(cl.c.PeerTrust().Kind, ftp::TPeerTrust::tkNone);
    }
}

} // namespace

// TFtpClient over TLS against real servers on loopback: pyftpdlib's TLS
// handler (explicit and implicit) and vsftpd, which demands TLS session
// reuse on data connections, with certificates made for the test.

#include "ftp/FtpClient.h"
#include "tests/ftp/FtpTestUtil.h"
#include "tests/support/FtpServer.h"
#include "tests/support/TlsFiles.h"
#include "tests/support/VsftpdServer.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

using testsupport::FtpServer;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::TlsFiles;

namespace {

// Checks how the client protects login and data with TLS, and whom it trusts, by comparing its
// recorded dialogue with the commands the server logged and the files that arrived. All
// certificates come from the one set certs() makes on first use, and a stem such as "good" or
// "expired" picks one of them. tlsServer() turns a stem into server options, while Client trusts
// the CA of the same set, so a connection fails only for the fault a test puts in. Servers and
// clients are built inside the tests, often anew for each case, so just the certificates are
// shared.
TlsFiles& certs() {
    static TlsFiles files; // one set per run: RSA keys take a moment to make
    return files;
}

// Returns options, not a running server, so a caller can still add to them, as the test with a
// second certificate for the data connections does.
FtpServer::Options tlsServer(const std::string& mode, const std::string& stem = "good") {
    FtpServer::Options o;
    o.tls = mode;
    o.tlsCert = certs().cert(stem);
    o.tlsKey = certs().key(stem);
    return o;
}

// A client ready to connect to the given server, with its recorder and a folder for local files.
// The scheme is put straight before host and port, so it must include "://" or be empty.
struct Client {
    explicit Client(const FtpServer& server, const std::string& scheme) {
        c.HostName = scheme + server.hostPort();
        c.UserName = server.user();
        c.PassWord = server.password();
        // Without this file the test CA is unknown, and even the "good" certificate is refused.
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
         {"> AUTH TLS", "> USER tester", "> PASS ********", "> PBSZ 0", "> PROT P", "> EPSV",
          "> TYPE I", "> STOR /www/a.bin", "> EPSV", "> STOR /www/sub/b.bin", "> QUIT"}},
        {"implicit",
         "ftps://",
         {"> USER tester", "> PASS ********", "> PBSZ 0", "> PROT P", "> EPSV", "> TYPE I",
          "> STOR /www/a.bin", "> EPSV", "> STOR /www/sub/b.bin", "> QUIT"}},
    };
    for (Case k : cases) {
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
        EXPECT_EQ(cl.rec.with("TLS connection: TLSv1.2, cipher ").size(), 1u) << cl.rec.all();
        EXPECT_EQ(cl.rec.all().find(server.password()), std::string::npos);
        EXPECT_EQ(cl.c.PeerTrust().Kind, ftp::TPeerTrust::tkNone);
    }
}

// Each certificate the client must refuse, with the problem it names. No
// login may leave: the server never sees USER, PASS or a store.
TEST(FtpTls, untrustedCertificate_refusedWithItsDetailsAndNothingSent) {
    struct Case {
        const char* mode;
        const char* scheme;
        const char* stem;
        bool systemStore; // the test CA not given: the system's store only
        const char* problem;
    };
    const std::vector<Case> cases = {
        {"explicit", "ftpes://", "expired", false, "certificate expired"},
        {"explicit", "ftpes://", "wrongname", false, "certificate for another host name"},
        {"explicit", "ftpes://", "selfsigned", false, "self-signed certificate"},
        {"explicit", "ftpes://", "good", true, "unknown certificate authority"},
        {"implicit", "ftps://", "expired", false, "certificate expired"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.scheme) + k.stem);
        FtpServer server(tlsServer(k.mode, k.stem));
        Client cl(server, k.scheme);
        if (k.systemStore)
            cl.c.CaFile.clear();
        // A retry with the same client meets the same refusal, said as fully.
        for (int attempt : {1, 2}) {
            SCOPED_TRACE(attempt);
            EXPECT_FALSE(cl.c.Connect());
            EXPECT_FALSE(cl.c.Connected());
            const ftp::TPeerTrust& t = cl.c.PeerTrust();
            EXPECT_EQ(t.Kind, ftp::TPeerTrust::tkCertificate);
            EXPECT_EQ(t.Problem, k.problem);
            EXPECT_EQ(t.Fingerprint, certs().fingerprint(k.stem));
            EXPECT_EQ(t.Where, server.hostPort());
            EXPECT_NE(t.Subject.find("O = Wendlemoor tests"), std::string::npos) << t.Subject;
            EXPECT_NE(t.Issuer.find("CN = "), std::string::npos) << t.Issuer;
            EXPECT_TRUE(t.NotBefore.ends_with(" UTC") && t.NotAfter.ends_with(" UTC"))
                << t.NotBefore << " / " << t.NotAfter;
            EXPECT_NE(cl.c.ErrorMessage().find(k.problem), std::string::npos)
                << cl.c.ErrorMessage();
            EXPECT_EQ(cl.c.Failure(), ftp::TFailure::fNotTrusted);
            EXPECT_NE(ftp::PeerTrustAdvice(t).find("TrustedCertificate=" + t.Fingerprint),
                      std::string::npos);
        }
        EXPECT_TRUE(cl.rec.with("> USER").empty()) << cl.rec.all();
        EXPECT_EQ(server.count("<- USER"), 0);
        EXPECT_EQ(server.count("<- PASS"), 0);
    }
}

// A pinned certificate counts on its fingerprint alone, on the control and
// the data connections; a pin of another certificate changes nothing.
TEST(FtpTls, pinnedCertificate_acceptedWhateverItsFaults_otherPinRefused) {
    // Three different faults: issuer, dates and host name. CaFile stays set but cannot help any of
    // them, so only the pin lets the connection through.
    for (const char* stem : {"selfsigned", "expired", "wrongname"}) {
        SCOPED_TRACE(stem);
        FtpServer server(tlsServer("explicit", stem));
        Client cl(server, "ftpes://");
        cl.c.TrustedCertificate = certs().fingerprint(stem);
        ASSERT_TRUE(cl.c.Connect()) << cl.c.ErrorMessage();
        ASSERT_TRUE(cl.c.TypeSet());
        ASSERT_TRUE(cl.put("a", "pinned", "/a.txt")) << cl.c.ErrorMessage();
        EXPECT_TRUE(cl.c.Quit());
        EXPECT_EQ(readFile(server.path("a.txt")), "pinned");
        EXPECT_EQ(cl.rec.with("TLS connection: ").size(), 1u);
        EXPECT_NE(cl.rec.all().find("certificate trusted by TrustedCertificate"),
                  std::string::npos);
    }
    FtpServer server(tlsServer("explicit", "selfsigned"));
    Client cl(server, "ftpes://");
    // The pin belongs to a certificate this server does not show. The error names the
    // certificate's own fault, just as it would without a pin.
    cl.c.TrustedCertificate = certs().fingerprint("good");
    EXPECT_FALSE(cl.c.Connect());
    EXPECT_EQ(cl.c.PeerTrust().Problem, "self-signed certificate");
    EXPECT_EQ(server.count("<- USER"), 0);
}

// A data connection whose certificate is not the pinned one is refused; the
// server's answer to that store is read before the next command, so the next
// store meets its own reply, not the one left over (and no store passes for
// refused by the server).
TEST(FtpTls, dataCertificateOtherThanThePinnedOne_refusedAndTheDialogueStaysInStep) {
    FtpServer::Options o = tlsServer("explicit", "expired");
    o.dataTlsCert = certs().cert("selfsigned");
    o.dataTlsKey = certs().key("selfsigned");
    FtpServer server(o);
    Client cl(server, "ftpes://");
    cl.c.TrustedCertificate = certs().fingerprint("expired");
    ASSERT_TRUE(cl.c.Connect()) << cl.c.ErrorMessage();
    ASSERT_TRUE(cl.c.TypeSet());
    for (const char* name : {"/a.txt", "/b.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(cl.put("x", "data", name));
        EXPECT_NE(cl.c.ErrorMessage().find("refused on the data connection: self-signed "
                                           "certificate"),
                  std::string::npos)
            << cl.c.ErrorMessage() << "\n"
            << cl.rec.all();
        EXPECT_EQ(cl.c.LastResponseCode(), 0);
        EXPECT_FALSE(cl.c.RefusedBeforeSending());
        EXPECT_FALSE(cl.c.DataConnectionFailed());
        EXPECT_TRUE(cl.c.Connected());
    }
    EXPECT_TRUE(cl.c.Quit()) << cl.c.ErrorMessage() << "\n" << cl.rec.all();
    // Each store's reply came before the next command went out.
    const auto lines = cl.rec.with("");
    const auto firstB = std::find(lines.begin(), lines.end(), "> STOR /b.txt");
    ASSERT_NE(firstB, lines.end());
    EXPECT_EQ(std::count(lines.begin(), firstB, "< 522 SSL handshake failed."), 1) << cl.rec.all();
    // pyftpdlib opens the file at STOR; none of the data went to that server.
    EXPECT_EQ(readFile(server.path("a.txt")), "");
}

// A new control connection to the same server with the same trust resumes
// the last TLS session (one round trip less; the certificate was checked).
// (vsftpd forks a process per connection and cannot resume across them.)
TEST(FtpTls, reconnectionResumesTheLastSession) {
    FtpServer server(tlsServer("explicit"));
    std::filesystem::create_directories(server.path("www"));
    ftp::TFtpClient c;
    ftptest::Recorder rec;
    rec.attach(c);
    c.HostName = "ftpes://" + server.hostPort();
    c.UserName = server.user();
    c.PassWord = server.password();
    c.CaFile = certs().caFile();
    TempDir local;
    c.LocalFileName = local.write("a", "resumed");
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(c.Connect()) << c.ErrorMessage() << "\n" << rec.all();
        c.HostFileName = "/www/a" + std::to_string(round) + ".txt";
        ASSERT_TRUE(c.Put()) << c.ErrorMessage() << "\n" << rec.all();
        ASSERT_TRUE(c.Quit());
    }
    const auto tls = rec.with("TLS connection: ");
    ASSERT_EQ(tls.size(), 2u) << rec.all();
    EXPECT_EQ(tls[0].find("session resumed"), std::string::npos);
    EXPECT_NE(tls[1].find("session resumed"), std::string::npos) << tls[1];
    EXPECT_EQ(readFile(server.path("www/a1.txt")), "resumed");

    // Another trust setting: checked afresh.
    c.TrustedCertificate = certs().fingerprint("good");
    ASSERT_TRUE(c.Connect()) << c.ErrorMessage();
    EXPECT_EQ(rec.with("TLS connection: ").back().find("session resumed"), std::string::npos);
    EXPECT_TRUE(c.Quit());
}

// ftpes:// never falls back to clear: a server without TLS fails the
// connection before the login, and so does ftps:// against it.
TEST(FtpTls, serverWithoutTls_failsBeforeUser) {
    FtpServer server;
    for (const char* scheme : {"ftpes://", "ftps://"}) {
        SCOPED_TRACE(scheme);
        Client cl(server, scheme);
        EXPECT_FALSE(cl.c.Connect());
        EXPECT_TRUE(cl.rec.with("> USER").empty()) << cl.rec.all();
        EXPECT_EQ(cl.c.PeerTrust().Kind, ftp::TPeerTrust::tkNone);
        if (std::string(scheme) == "ftpes://") {
            EXPECT_NE(cl.c.ErrorMessage().find("refused TLS"), std::string::npos)
                << cl.c.ErrorMessage();
            EXPECT_GE(cl.c.LastResponseCode(), 500);
            EXPECT_EQ(cl.rec.with("> AUTH TLS").size(), 1u);
        } else {
            EXPECT_NE(cl.c.ErrorMessage().find("TLS handshake"), std::string::npos)
                << cl.c.ErrorMessage();
        }
    }
    EXPECT_EQ(server.count("<- USER"), 0);
}

#ifdef _WIN32
// A certificate put in one of the user's system stores for one test, and
// taken out again.
class StoredCertificate {
public:
    StoredCertificate(const wchar_t* storeName, const std::string& pemFile) {
        const std::string pem = readFile(pemFile);
        DWORD size = 0;
        std::vector<BYTE> der;
        if (::CryptStringToBinaryA(pem.data(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER,
                                   nullptr, &size, nullptr, nullptr)) {
            der.resize(size);
            ::CryptStringToBinaryA(pem.data(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER,
                                   der.data(), &size, nullptr, nullptr);
        }
        store_ = ::CertOpenSystemStoreW(0, storeName);
        if (store_ && !der.empty())
            ::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size,
                                               CERT_STORE_ADD_REPLACE_EXISTING, &cert_);
        // Written through, so that a store opened later sees it (Wine keeps
        // an addition in memory until then).
        if (cert_)
            ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    ~StoredCertificate() {
        if (cert_) {
            ::CertDeleteCertificateFromStore(cert_); // frees it too
            ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        }
        if (store_)
            ::CertCloseStore(store_, 0);
    }
    bool stored() const { return cert_ != nullptr; }

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT cert_ = nullptr;
};

// With no CA file the client trusts what Windows trusts. A server that sends
// its certificate without the intermediate is still taken when Windows
// keeps that intermediate among its authorities ("CA"), as Windows would.
TEST(FtpTls, systemStores_anIntermediateWindowsKeepsCompletesTheServersChain) {
    StoredCertificate root(L"ROOT", certs().caFile());
    ASSERT_TRUE(root.stored()) << "the test CA could not be added to the user's ROOT store";
    FtpServer server(tlsServer("explicit", "chained"));
    auto connect = [&] {
        Client cl(server, "ftpes://");
        cl.c.CaFile.clear();
        const bool ok = cl.c.Connect();
        const std::string problem = cl.c.PeerTrust().Problem;
        if (ok)
            cl.c.Quit();
        return ok ? std::string("connected") : problem;
    };
    EXPECT_EQ(connect(), "unknown certificate authority");
    {
        StoredCertificate middle(L"CA", certs().cert("intermediate"));
        ASSERT_TRUE(middle.stored());
        EXPECT_EQ(connect(), "connected");
    }
    EXPECT_EQ(connect(), "unknown certificate authority");
}
#endif

TEST(FtpSchemes, schemeChoosesProtocolAndDefaultPort_unknownOneRefusedBeforeConnecting) {
    FtpServer server;
    struct Case {
        std::string host;
        std::string connectingLine; // empty: nothing may be tried
        bool connects;
    };
    // Upper case and a trailing slash are accepted. Without a port, ftps means 990 and sftp means
    // 22, which the "Connecting to" line already shows, so those cases need no login. "sftpx"
    // checks that a scheme must match as a whole, and "://" that an empty one is not taken for
    // plain FTP.
    const std::vector<Case> cases = {
        {"ftp://" + server.hostPort(), "Connecting to " + server.hostPort(), true},
        {"FTP://" + server.hostPort() + "/", "Connecting to " + server.hostPort(), true},
        {"ftps://127.0.0.1", "Connecting to 127.0.0.1:990", false},
        {"sftp://127.0.0.1", "Connecting to 127.0.0.1:22", false},
        {"http://" + server.hostPort(), "", false},
        {"sftpx://" + server.hostPort(), "", false},
        {"://" + server.hostPort(), "", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.host);
        // The scheme is left empty because the next line replaces the whole HostName; the rest of
        // the setup is still wanted.
        Client cl(server, "");
        cl.c.HostName = k.host;
        // Keeps the cases short in which nothing may answer on the default port.
        cl.c.Timeout = 2;
        EXPECT_EQ(cl.c.Connect(), k.connects) << cl.c.ErrorMessage();
        if (k.connects) {
            EXPECT_TRUE(cl.c.Quit());
        }
        if (k.connectingLine.empty()) {
            // Not even a "Connecting to" line: the scheme is checked before anything is tried.
            EXPECT_TRUE(cl.rec.lines.empty()) << cl.rec.all();
            EXPECT_NE(cl.c.ErrorMessage().find("Unknown scheme"), std::string::npos)
                << cl.c.ErrorMessage();
        } else {
            ASSERT_FALSE(cl.rec.lines.empty());
            EXPECT_EQ(cl.rec.lines.front(), k.connectingLine);
        }
    }
    // Just the two ftp cases reached a login.
    EXPECT_EQ(server.count("<- USER"), 2);
}

class VsftpdTest : public ::testing::Test {
protected:
    // Unavailable() gives the reason why vsftpd cannot run here, or an empty string. A skip in
    // SetUp() also keeps the test body from running.
    void SetUp() override {
        if (std::string why = testsupport::VsftpdServer::Unavailable(); !why.empty())
            GTEST_SKIP() << why;
    }
};

// vsftpd refuses a data connection that does not resume the control
// connection's TLS session; every store must still arrive.
TEST_F(VsftpdTest, sessionReuseRequired_filesArriveByteForByte) {
    for (bool implicitTls : {false, true}) {
        SCOPED_TRACE(implicitTls ? "implicit" : "explicit");
        testsupport::VsftpdServer server(certs().cert("good"), certs().key("good"), implicitTls);
        ftp::TFtpClient c;
        ftptest::Recorder rec;
        rec.attach(c);
        c.HostName = (implicitTls ? "ftps://" : "ftpes://") + server.hostPort();
        c.CaFile = certs().caFile();
        TempDir local;
        ASSERT_TRUE(c.Connect()) << c.ErrorMessage() << "\n" << rec.all() << server.log();
        ASSERT_TRUE(c.TypeSet());
        std::vector<std::string> contents;
        // Each store opens its own data connection, so resuming has to work three times, not just
        // once after the login.
        for (int i = 0; i < 3; ++i) {
            // Sizes of 7, 100007 and 200007 bytes: one tiny file and two larger ones that do not
            // end on a round number, so a lost last piece would show.
            contents.push_back(ftptest::binaryBytes(100000 * i + 7, static_cast<unsigned>(i)));
            c.LocalFileName = local.write("f" + std::to_string(i), contents.back());
            c.HostFileName = "/www/f" + std::to_string(i) + ".bin";
            ASSERT_TRUE(c.Put()) << c.ErrorMessage() << "\n" << rec.all() << server.log();
        }
        EXPECT_TRUE(c.Quit()) << c.ErrorMessage();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(readFile(server.path("www/f" + std::to_string(i) + ".bin")), contents[i]);
        // The text vsftpd gives when it turns down a data connection for lack of a resumed
        // session. It must not appear even once, whatever the stores returned.
        EXPECT_EQ(server.count("session reuse required"), 0);
    }
}

TEST_F(VsftpdTest, expiredCertificate_refusedBeforeUser) {
    testsupport::VsftpdServer server(certs().cert("expired"), certs().key("expired"));
    ftp::TFtpClient c;
    c.HostName = "ftpes://" + server.hostPort();
    c.CaFile = certs().caFile();
    EXPECT_FALSE(c.Connect());
    EXPECT_EQ(c.PeerTrust().Problem, "certificate expired");
    // Once AUTH TLS is in the log, the server is known to have recorded this dialogue, so the zero
    // counts below do not come from reading too early. The quote in front ties each search to the
    // start of a logged command.
    ASSERT_TRUE(server.waitFor("\"AUTH TLS\""));
    EXPECT_EQ(server.count("\"USER "), 0) << server.log();
    EXPECT_EQ(server.count("\"PASS "), 0);
}

} // namespace

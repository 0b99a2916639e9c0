// The window with secure connections and links: the trust dialog (scripted)
// for a certificate nothing vouches for, "once" and "always"; links that stay
// inside the local folder and links that leave it.
#include "gui_fixture.h"

#include "platform/IniFile.h"
#include "tests/support/FtpServer.h"
#include "tests/support/Links.h"
#include "tests/support/TlsFiles.h"

#include <filesystem>

using guitest::Window;

namespace {

testsupport::TlsFiles& certs() {
    static testsupport::TlsFiles files;
    return files;
}

std::string iniFor(const std::string& host, const testsupport::FtpServer& s,
                   const std::string& local, const std::string& extra = "") {
    return "[Site]\nHostname=" + host + "\nUsername=" + s.user() + "\nPassword=" + s.password() +
           "\nLocaldir=" + local + "\nHostdir=/\nFilename=*.*\n" + extra;
}

} // namespace

// A self-signed certificate: nothing is sent, the dialog shows it; "once"
// lets this run go on, "always" also stores the pin in the section.
TEST(WindowTrust, selfSignedCertificateAskedThenTrustedOnceOrAlways) {
    for (auto answer : {Gui::TTrustAnswer::Once, Gui::TTrustAnswer::Always}) {
        const bool always = answer == Gui::TTrustAnswer::Always;
        SCOPED_TRACE(always ? "always" : "once");
        testsupport::FtpServer::Options o;
        o.tls = "explicit";
        o.tlsCert = certs().cert("selfsigned");
        o.tlsKey = certs().key("selfsigned");
        testsupport::FtpServer server(o);
        testsupport::TempDir local{"wendlemoor-site"};
        local.write("a.txt", "a");
        Window w({}, 0.01, iniFor("ftpes://" + server.hostPort(), server, local.path()));
        w.nextTrust = answer;
        w.button("Button2")->click();
        ASSERT_TRUE(guitest::WaitUntil([&] {
            return std::filesystem::exists(server.path("a.txt")) &&
                   guitest::ReadFile(server.path("a.txt")) == "a";
        }));
        ASSERT_EQ(w.trusts.size(), 1u);
        EXPECT_EQ(w.trusts[0].Kind, ftp::TPeerTrust::tkCertificate);
        EXPECT_EQ(w.trusts[0].Fingerprint, certs().fingerprint("selfsigned"));
        // The first connection sent nothing before the refusal.
        EXPECT_EQ(server.count("<- USER"), 1);
        // What to set is said in pane 1 too, for whoever reads it later.
        EXPECT_TRUE(w.pane(1).join("\n").contains(
            QString::fromStdString("TrustedCertificate=" + certs().fingerprint("selfsigned"))));
        const platform::TIniFile ini(w.form->ConfigPath);
        EXPECT_EQ(ini.ReadString("Site", "TrustedCertificate", ""),
                  always ? certs().fingerprint("selfsigned") : "");
        w.button("Button2")->click();
        ASSERT_TRUE(w.waitIdle());
    }
}

// Links: one to a file inside the local folder is followed; one to a file
// outside is said once and not sent, unless FollowLinksOutside=1.
TEST(WindowLinks, linkLeavingTheLocalFolderIsSaidAndNotSentUnlessAllowed) {
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        testsupport::FtpServer server;
        testsupport::TempDir local{"wendlemoor-site"};
        testsupport::TempDir outside{"wendlemoor-outside"};
        local.write("real.txt", "inside");
        const std::string secret = outside.write("id_secret", "private");
        const testsupport::TestLink inner(local / "real.txt", local / "inner-link.txt");
        const testsupport::TestLink out(secret, local / "innocent.txt");
        Window w({}, 0.01,
                 iniFor(server.hostPort(), server, local.path(),
                        allowed ? "FollowLinksOutside=1\n" : ""));
        w.button("Button3")->click();
        ASSERT_TRUE(w.waitIdle());
        EXPECT_EQ(guitest::ReadFile(server.path("inner-link.txt")), "inside");
        const QString line = QString::fromStdString(
            "link leads outside the local folder, not sent : innocent.txt -> " + secret);
        if (allowed) {
            EXPECT_EQ(guitest::ReadFile(server.path("innocent.txt")), "private");
            EXPECT_FALSE(w.pane(1).contains(line));
        } else {
            EXPECT_FALSE(std::filesystem::exists(server.path("innocent.txt")));
            // Under Wine the search sees the file the link leads to; the
            // upload's walk from the local folder finds the link and refuses it.
            const int said =
                testsupport::UnderWine()
                    ? w.pane(1).count(
                          "link leads outside the local folder, not sent : innocent.txt")
                    : w.pane(1).count(line);
            EXPECT_EQ(said, 1) << w.pane(1).join("|").toStdString();
        }
    }
}

// Cancel is an answer: synchronization goes off, said in pane 1, and the
// dialog does not come back; the certificate's problem is named as it is,
// once, however many passes meet it.
TEST(WindowTrust, cancelSwitchesSynchronizationOffAndSaysSo) {
    testsupport::FtpServer::Options o;
    o.tls = "explicit";
    o.tlsCert = certs().cert("selfsigned");
    o.tlsKey = certs().key("selfsigned");
    testsupport::FtpServer server(o);
    testsupport::TempDir local{"wendlemoor-site"};
    local.write("a.txt", "a");
    Window w({}, 0.01, iniFor("ftpes://" + server.hostPort(), server, local.path()));
    w.nextTrust = Gui::TTrustAnswer::Cancel;
    w.button("Button2")->click();
    ASSERT_TRUE(guitest::WaitUntil([&] { return !w.form->Running(); }));
    ASSERT_TRUE(w.waitIdle());
    // Passes 10 ms apart would have asked again and again.
    guitest::WaitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(w.trusts.size(), 1u);
    const QStringList p1 = w.pane(1);
    EXPECT_EQ(p1.filter("is not trusted (self-signed certificate)").size(), 1)
        << p1.join("|").toStdString();
    EXPECT_EQ(p1.last(), QString::fromStdString("Synchronization switched off: the certificate of " +
                                                server.hostPort() + " was not trusted"));
    EXPECT_EQ(Gui::WithoutMnemonic(w.button("Button2")->text()), "Start");
    EXPECT_FALSE(std::filesystem::exists(server.path("a.txt")));
    EXPECT_EQ(server.count("<- USER"), 0);
}

// The window with secure connections and links: the trust dialog (scripted)
// for a certificate nothing vouches for, "once" and "always"; links that stay
// inside the local folder and links that leave it.
#include "gui_fixture.h"

#include "platform/IniFile.h"
#include "tests/support/FtpServer.h"
#include "tests/support/Links.h"
#include "tests/support/TlsFiles.h"

#include <QComboBox>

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
    EXPECT_EQ(p1.last(),
              QString::fromStdString("Synchronization switched off: the certificate of " +
                                     server.hostPort() + " was not trusted"));
    EXPECT_EQ(Gui::WithoutMnemonic(w.button("Button2")->text()), "Start");
    EXPECT_FALSE(std::filesystem::exists(server.path("a.txt")));
    EXPECT_EQ(server.count("<- USER"), 0);
}

// A person reads the dialog before answering: meanwhile no pass connects
// again and pane 1 says nothing of a refusal; after the answer it says what
// came of it, naming the server and the fingerprint.
TEST(WindowTrust, passesWaitForTheAnswerAndTheRefusalIsSaidAfterIt) {
    for (auto answer : {Gui::TTrustAnswer::Cancel, Gui::TTrustAnswer::Once}) {
        const bool cancel = answer == Gui::TTrustAnswer::Cancel;
        SCOPED_TRACE(cancel ? "cancel" : "once");
        testsupport::FtpServer::Options o;
        o.tls = "explicit";
        o.tlsCert = certs().cert("selfsigned");
        o.tlsKey = certs().key("selfsigned");
        testsupport::FtpServer server(o);
        testsupport::TempDir local{"wendlemoor-site"};
        local.write("a.txt", "a");
        Window w({}, 0.01, iniFor("ftpes://" + server.hostPort(), server, local.path()));
        // Retries as quick as the passes: any pass while the dialog is open would connect.
        w.form->Engine().Options.RetryDelayMin = std::chrono::milliseconds(10);
        int asked = 0, connectsWhileOpen = -1;
        QStringList saidWhileOpen;
        w.form->TrustBox = [&](QWidget*, const ftp::TPeerTrust&) {
            ++asked;
            const int before = server.count("AUTH");
            // A file saved meanwhile would start an early pass.
            local.write("b.txt", "b");
            // Passes 10 ms apart would try again many times over.
            guitest::WaitUntil([] { return false; }, std::chrono::milliseconds(600));
            connectsWhileOpen = server.count("AUTH") - before;
            saidWhileOpen = w.pane(1);
            return answer;
        };
        w.button("Button2")->click();
        ASSERT_TRUE(guitest::WaitUntil([&] {
            return cancel ? !w.form->Running()
                          : guitest::ReadFile(server.path("a.txt")) == "a" &&
                                guitest::ReadFile(server.path("b.txt")) == "b";
        }));
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(connectsWhileOpen, 0);
        EXPECT_EQ(saidWhileOpen.filter("trust").size(), 0) << saidWhileOpen.join("|").toStdString();
        const QStringList p1 = w.pane(1);
        const QString where = QString::fromStdString(server.hostPort());
        EXPECT_EQ(p1.filter("The certificate of " + where + " is not trusted").size(),
                  cancel ? 1 : 0)
            << p1.join("|").toStdString();
        EXPECT_EQ(p1.filter("The certificate of  ").size(), 0);
        EXPECT_EQ(p1.filter(QString::fromStdString(certs().fingerprint("selfsigned"))).size(), 1)
            << p1.join("|").toStdString();
        if (cancel) {
            EXPECT_TRUE(p1.last().startsWith("Synchronization switched off"))
                << p1.last().toStdString();
        } else {
            w.button("Button2")->click();
        }
        ASSERT_TRUE(w.waitIdle());
    }
}

// Saved under a new name, then trusted always: the pin goes into the section
// the Config box shows, and the old one keeps none.
TEST(WindowTrust, trustAlwaysPinsIntoTheSectionSavedUnderANewName) {
    testsupport::FtpServer::Options o;
    o.tls = "explicit";
    o.tlsCert = certs().cert("selfsigned");
    o.tlsKey = certs().key("selfsigned");
    testsupport::FtpServer server(o);
    testsupport::TempDir local{"wendlemoor-site"};
    local.write("a.txt", "a");
    Window w({}, 0.01,
             "[MySite]\nHostname=" + server.hostPort() + "\nUsername=" + server.user() +
                 "\nPassword=" + server.password() + "\nLocaldir=" + local.path() +
                 "\nHostdir=/\n");
    w.nextTrust = Gui::TTrustAnswer::Always;
    w.edit("Edit1")->setText(QString::fromStdString("ftpes://" + server.hostPort()));
    w.child<QComboBox>("ComboBoxCfg")->setEditText("MySite TLS");
    w.button("ButtonSave")->click();
    w.button("Button2")->click();
    ASSERT_TRUE(guitest::WaitUntil([&] { return guitest::ReadFile(server.path("a.txt")) == "a"; }));
    ASSERT_TRUE(guitest::WaitUntil([&] { return w.form->IniWritesPending() == 0; }));
    const platform::TIniFile ini(w.form->ConfigPath);
    EXPECT_EQ(ini.ReadString("MySite TLS", "TrustedCertificate", ""),
              certs().fingerprint("selfsigned"));
    EXPECT_EQ(ini.ReadString("MySite", "TrustedCertificate", ""), "");
    EXPECT_TRUE(w.pane(1).contains(
        QString::fromStdString("TrustedCertificate=" + certs().fingerprint("selfsigned") +
                               " stored in the configuration MySite TLS")))
        << w.pane(1).join("|").toStdString();
    w.button("Button2")->click();
    ASSERT_TRUE(w.waitIdle());
}

// Start & Stop switches off after its one pass, which met the question:
// trusted, that pass runs, and the window switches off again after it.
TEST(WindowTrust, startAndStopTrustedRunsItsPass) {
    for (auto answer : {Gui::TTrustAnswer::Once, Gui::TTrustAnswer::Always}) {
        SCOPED_TRACE(answer == Gui::TTrustAnswer::Once ? "once" : "always");
        testsupport::FtpServer::Options o;
        o.tls = "explicit";
        o.tlsCert = certs().cert("selfsigned");
        o.tlsKey = certs().key("selfsigned");
        testsupport::FtpServer server(o);
        testsupport::TempDir local{"wendlemoor-site"};
        local.write("a.txt", "a");
        Window w({}, 0.01, iniFor("ftpes://" + server.hostPort(), server, local.path()));
        w.nextTrust = answer;
        w.button("Button3")->click();
        ASSERT_TRUE(
            guitest::WaitUntil([&] { return guitest::ReadFile(server.path("a.txt")) == "a"; }));
        ASSERT_TRUE(
            guitest::WaitUntil([&] { return !w.form->Running() && !w.form->PassActive(); }));
        EXPECT_EQ(w.trusts.size(), 1u);
        EXPECT_TRUE(w.button("Button3")->isEnabled());
    }
}

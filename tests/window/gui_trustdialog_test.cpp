// The trust dialog alone, offscreen: what it shows for each refused peer,
// which answers it offers, and the answer AskTrust returns when a button is
// clicked on the modal dialog.

#include "window/GuiTrustDialog.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

using Gui::TTrustAnswer;
using Gui::TTrustDialog;

namespace {

ftp::TPeerTrust certificate() {
    ftp::TPeerTrust t;
    t.Kind = ftp::TPeerTrust::tkCertificate;
    t.Where = "files.example.org:21";
    t.Subject = "O = Example, CN = files.example.org";
    t.Issuer = "CN = Example CA";
    t.NotBefore = "2024-01-01 00:00:00 UTC";
    t.NotAfter = "2025-01-01 00:00:00 UTC";
    t.Fingerprint = "AB:CD:EF:01";
    t.Problem = "certificate expired";
    return t;
}

ftp::TPeerTrust hostKey(ftp::TPeerTrust::TKind kind) {
    ftp::TPeerTrust t;
    t.Kind = kind;
    t.Where = "files.example.org:22";
    t.HostKeyType = "ssh-ed25519";
    t.HostKeyFingerprint = "SHA256:presentedKey";
    if (kind == ftp::TPeerTrust::tkHostKeyChanged)
        t.StoredFingerprint = "SHA256:storedKey";
    return t;
}

QString text(const QDialog& d, const char* name) {
    auto* label = d.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
}

TEST(TrustDialog, certificate_showsItsDetailsAndOffersOnceAlwaysCancel) {
    TTrustDialog d(certificate());
    EXPECT_EQ(text(d, "trustSubject"), "O = Example, CN = files.example.org");
    EXPECT_EQ(text(d, "trustIssuer"), "CN = Example CA");
    EXPECT_EQ(text(d, "trustValidity"), "2024-01-01 00:00:00 UTC to 2025-01-01 00:00:00 UTC");
    EXPECT_EQ(text(d, "trustFingerprint"), "AB:CD:EF:01");
    EXPECT_EQ(text(d, "trustProblem"), "certificate expired");
    EXPECT_TRUE(text(d, "trustHeading").contains("files.example.org:21"));
    for (const char* name : {"trustOnce", "trustAlways", "trustCancel"})
        EXPECT_NE(d.findChild<QPushButton*>(name), nullptr) << name;
    EXPECT_EQ(d.findChild<QPushButton*>("trustOnce")->text(), "Trust &once");
    EXPECT_EQ(d.findChild<QPushButton*>("trustAlways")->text(), "Trust &always");
    EXPECT_TRUE(d.findChild<QPushButton*>("trustCancel")->isDefault());
    EXPECT_EQ(Gui::TrustSetting(certificate()),
              (std::pair<std::string, std::string>{"TrustedCertificate", "AB:CD:EF:01"}));
}

// Nor does a key that known_hosts marks @revoked.
TEST(TrustDialog, revokedHostKey_onlyWarns) {
    const auto t = hostKey(ftp::TPeerTrust::tkHostKeyRevoked);
    TTrustDialog d(t);
    EXPECT_TRUE(text(d, "trustFingerprint").contains("SHA256:presentedKey"));
    EXPECT_TRUE(text(d, "trustHeading").contains("@revoked"));
    EXPECT_EQ(d.findChildren<QPushButton*>().size(), 1);
    EXPECT_NE(d.findChild<QPushButton*>("trustCancel"), nullptr);
    EXPECT_EQ(Gui::TrustSetting(t), (std::pair<std::string, std::string>{}));
}

// A changed key offers no way to accept it: both fingerprints, one button.
TEST(TrustDialog, changedHostKey_onlyWarnsNamingBothFingerprints) {
    const auto t = hostKey(ftp::TPeerTrust::tkHostKeyChanged);
    TTrustDialog d(t);
    EXPECT_TRUE(text(d, "trustFingerprint").contains("SHA256:presentedKey"));
    EXPECT_EQ(text(d, "trustStored"), "SHA256:storedKey");
    EXPECT_TRUE(text(d, "trustHeading").startsWith("WARNING"));
    EXPECT_EQ(d.findChild<QPushButton*>("trustOnce"), nullptr);
    EXPECT_EQ(d.findChild<QPushButton*>("trustAlways"), nullptr);
    EXPECT_EQ(d.findChildren<QPushButton*>().size(), 1);
    EXPECT_EQ(Gui::TrustSetting(t), (std::pair<std::string, std::string>{}));
}

// The modal dialog as the window runs it, each button clicked once it shows.
TEST(TrustDialog, askTrust_returnsTheClickedAnswer) {
    struct Case {
        ftp::TPeerTrust trust;
        const char* button;
        TTrustAnswer answer;
    };
    const std::vector<Case> cases = {
        {certificate(), "trustOnce", TTrustAnswer::Once},
        {certificate(), "trustAlways", TTrustAnswer::Always},
        {certificate(), "trustCancel", TTrustAnswer::Cancel},
        {hostKey(ftp::TPeerTrust::tkHostKeyUnknown), "trustAlways", TTrustAnswer::Always},
        {hostKey(ftp::TPeerTrust::tkHostKeyChanged), "trustCancel", TTrustAnswer::Cancel},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.button);
        bool clicked = false;
        // Polls until the modal dialog is up, then clicks: no fixed delay.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!d)
                return;
            if (auto* b = d->findChild<QPushButton*>(k.button)) {
                poll.stop();
                clicked = true;
                b->click();
            }
        });
        poll.start(5);
        EXPECT_EQ(Gui::AskTrust(nullptr, k.trust), k.answer);
        EXPECT_TRUE(clicked);
    }
    EXPECT_EQ(Gui::AskTrust(nullptr, ftp::TPeerTrust{}), TTrustAnswer::Cancel);
}

} // namespace

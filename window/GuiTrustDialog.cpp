/*
 * Shows a refused certificate or host key and turns the user's click into a TTrustAnswer. The
 * constructor chooses title, heading and rows by the kind of refusal, and leaves out the trust
 * buttons for a changed or revoked host key. A click goes through answer(), which records the
 * choice before the dialog closes; AskTrust() runs the dialog and returns that record.
 * TrustSetting() is separate from the dialog and names the configuration entry that would pin the
 * same peer.
 */
#include "window/GuiTrustDialog.h"

#include "window/GuiText.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Gui {

namespace {

// The text can be selected with the mouse, so a fingerprint can be copied and compared elsewhere;
// long values wrap.
QLabel* valueLabel(const std::string& text, const char* name) {
    auto* label = new QLabel(ToQ(text));
    label->setObjectName(QString::fromLatin1(name));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

} // namespace

TTrustDialog::TTrustDialog(const ftp::TPeerTrust& t, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("trustDialog"));
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel;
    heading->setObjectName(QStringLiteral("trustHeading"));
    heading->setWordWrap(true);
    layout->addWidget(heading);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    // Neither a changed nor a revoked key can be accepted here.
    const bool changed =
        t.Kind == ftp::TPeerTrust::tkHostKeyChanged || t.Kind == ftp::TPeerTrust::tkHostKeyRevoked;

    // The kind also decides which fields of t are read: Fingerprint for a certificate, HostKeyType
    // and HostKeyFingerprint for a host key. The presented fingerprint is named trustFingerprint
    // in every branch, so one lookup finds it whatever the kind.
    if (t.Kind == ftp::TPeerTrust::tkCertificate) {
        setWindowTitle(QStringLiteral("Certificate not trusted"));
        heading->setText(ToQ("The certificate of " + t.Where +
                             " could not be verified: " + t.Problem +
                             ".\nTrust it only if you have checked its "
                             "fingerprint with the server's operator."));
        form->addRow(QStringLiteral("Problem:"), valueLabel(t.Problem, "trustProblem"));
        form->addRow(QStringLiteral("Subject:"), valueLabel(t.Subject, "trustSubject"));
        form->addRow(QStringLiteral("Issuer:"), valueLabel(t.Issuer, "trustIssuer"));
        form->addRow(QStringLiteral("Valid:"),
                     valueLabel(t.NotBefore + " to " + t.NotAfter, "trustValidity"));
        form->addRow(QStringLiteral("SHA-256:"), valueLabel(t.Fingerprint, "trustFingerprint"));
    } else if (t.Kind == ftp::TPeerTrust::tkHostKeyChanged) {
        setWindowTitle(QStringLiteral("Host key changed"));
        heading->setText(ToQ("WARNING: the host key of " + t.Where +
                             " differs from the stored one. Someone may be intercepting the "
                             "connection; nothing was sent. If the server's operator confirms "
                             "that the key was replaced, change the stored key in the "
                             "configuration (TrustedHostKey or known_hosts)."));
        form->addRow(QStringLiteral("Presented:"),
                     valueLabel(t.HostKeyType + " " + t.HostKeyFingerprint, "trustFingerprint"));
        // Stands below the presented key so that the two can be compared.
        form->addRow(QStringLiteral("Stored:"), valueLabel(t.StoredFingerprint, "trustStored"));
    } else if (t.Kind == ftp::TPeerTrust::tkHostKeyRevoked) {
        setWindowTitle(QStringLiteral("Host key revoked"));
        heading->setText(ToQ("The host key of " + t.Where +
                             " is marked @revoked in known_hosts: it must never be accepted; "
                             "nothing was sent. Ask the server's operator for its current key."));
        form->addRow(QStringLiteral("Presented:"),
                     valueLabel(t.HostKeyType + " " + t.HostKeyFingerprint, "trustFingerprint"));
    } else {
        setWindowTitle(QStringLiteral("Unknown host key"));
        heading->setText(ToQ("The host key of " + t.Where +
                             " is not known.\nTrust it only if you have checked its "
                             "fingerprint with the server's operator."));
        form->addRow(QStringLiteral("Key:"),
                     valueLabel(t.HostKeyType + " " + t.HostKeyFingerprint, "trustFingerprint"));
    }

    auto* buttons = new QDialogButtonBox;
    layout->addWidget(buttons);
    // Each button is connected on its own because the role cannot tell the answers apart: both
    // trust buttons have AcceptRole. The inner lambda copies a, which is gone by the time of the
    // click.
    auto add = [&](const char* text, const char* name, QDialogButtonBox::ButtonRole role,
                   TTrustAnswer a) {
        QPushButton* b = buttons->addButton(QString::fromLatin1(text), role);
        b->setObjectName(QString::fromLatin1(name));
        connect(b, &QPushButton::clicked, this, [this, a] { answer(a); });
        return b;
    };
    // For a changed or revoked key Cancel is the only button.
    if (!changed) {
        add("Trust &once", "trustOnce", QDialogButtonBox::AcceptRole, TTrustAnswer::Once);
        add("Trust &always", "trustAlways", QDialogButtonBox::AcceptRole, TTrustAnswer::Always);
    }
    // The safe answer is the default one.
    add("&Cancel", "trustCancel", QDialogButtonBox::RejectRole, TTrustAnswer::Cancel)
        ->setDefault(true);
}

// The answer is stored before the dialog ends, as AskTrust() reads it right after exec(). Escape
// or closing the window does not come through here; answer_ then keeps its initial Cancel.
void TTrustDialog::answer(TTrustAnswer a) {
    answer_ = a;
    if (a == TTrustAnswer::Cancel)
        reject();
    else
        accept();
}

TTrustAnswer AskTrust(QWidget* parent, const ftp::TPeerTrust& trust) {
    // Nothing was refused, so there is nothing to ask; without this the constructor would take its
    // last branch and speak of an unknown host key.
    if (trust.Kind == ftp::TPeerTrust::tkNone)
        return TTrustAnswer::Cancel;
    TTrustDialog dialog(trust, parent);
    // exec() runs an event loop of its own, so timers and queued calls still arrive while the
    // question is open. TForm1::AskTrust sets askingTrust_ around it for that reason.
    dialog.exec();
    // The result of exec() would not do: Once and Always both end as Accepted.
    return dialog.Answer();
}

std::pair<std::string, std::string> TrustSetting(const ftp::TPeerTrust& t) {
    switch (t.Kind) {
    case ftp::TPeerTrust::tkCertificate:
        return {"TrustedCertificate", t.Fingerprint};
    case ftp::TPeerTrust::tkHostKeyUnknown:
        return {"TrustedHostKey", t.HostKeyFingerprint};
    // A changed or revoked key and tkNone give an empty key, which TForm1::AskTrust checks before
    // it stores anything.
    default:
        return {};
    }
}

} // namespace Gui

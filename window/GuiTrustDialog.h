#pragma once
// The question the window asks when a server's certificate or SSH host key
// was refused: it shows what was presented and lets the user trust it once
// (this connection), always (stored in the configuration section) or not.
// A host key that differs from the stored one is only reported: accepting it
// must be a deliberate change of the configuration, not a click.
//
// UI thread only.

#include "ftp/FtpClient.h"

#include <QDialog>

#include <functional>
#include <string>
#include <utility>

class QPushButton;

namespace Gui {

enum class TTrustAnswer { Cancel, Once, Always };

class TTrustDialog : public QDialog {
    Q_OBJECT
public:
    explicit TTrustDialog(const ftp::TPeerTrust& trust, QWidget* parent = nullptr);
    TTrustAnswer Answer() const { return answer_; }

private:
    void answer(TTrustAnswer a);
    TTrustAnswer answer_ = TTrustAnswer::Cancel;
};

// How the window asks; tests put a recorder here, as for the error box.
using TTrustAsk = std::function<TTrustAnswer(QWidget* parent, const ftp::TPeerTrust& trust)>;

// The default: TTrustDialog, modal. Cancel for tkNone.
TTrustAnswer AskTrust(QWidget* parent, const ftp::TPeerTrust& trust);

// The configuration key and value that "Trust always" stores:
// {"TrustedCertificate", "AB:CD:..."} or {"TrustedHostKey", "SHA256:..."};
// empty for a changed host key and for tkNone.
std::pair<std::string, std::string> TrustSetting(const ftp::TPeerTrust& trust);

} // namespace Gui

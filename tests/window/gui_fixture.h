#pragma once
// Helpers of the window tests: a window on a throw-away configuration, a
// recorder in place of the error box, polling that keeps the event loop going.

#include "window/GuiText.h"
#include "window/Unit1.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace guitest {

// Pumps events until pred holds; false when timeout passed first.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline QStringList Lines(const QPlainTextEdit* memo) {
    QString text = memo->toPlainText();
    if (text.isEmpty())
        return {};
    return text.split(QLatin1Char('\n'));
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Said after the first pass's line when only today's files go.
inline const QString kFirstPassHint =
    "Older files are not sent now: FirstPass=all in the configuration section sends every "
    "file at the first pass, FirstPass=compare what the server lacks or holds in another size";

// A window with its own empty configuration folder and the error box recorded.
struct Window {
    testsupport::TempDir configDir{"wendlemoor-config"};
    testsupport::TempDir stateDir{"wendlemoor-state"};
    std::vector<QString> errors;
    std::vector<ftp::TPeerTrust> trusts;                     // what the trust dialog was asked
    Gui::TTrustAnswer nextTrust = Gui::TTrustAnswer::Cancel; // and how it answers
    std::unique_ptr<Unit1::TForm1> form;

    // netrc: the logins the window may take for a field without password ("" none).
    explicit Window(std::vector<std::string> arguments = {}, double pauseScale = 1.0,
                    const std::string& ini = {}, const std::string& netrc = {}) {
        const std::string path = configDir / "wendlemoor.ini";
        if (!ini.empty())
            WriteFile(path, ini);
        Unit1::TForm1Options o;
        o.ConfigPath = path;
        o.Arguments = std::move(arguments);
        o.SecretWait = std::chrono::milliseconds(300);
        // A service of its own: what one window saves must never answer for
        // another test's configuration of the same name (nor for the program's).
        static int windows = 0;
        o.SecretService =
            "wendlemoor-test-" + std::to_string(::getpid()) + "-" + std::to_string(++windows);
        o.NetrcPath = netrc;
        o.ErrorBox = [this](const QString& m) { errors.push_back(m); };
        o.BrowseFolder = [](QWidget*, const QString&, const QString&) { return QString(); };
        o.PauseScale = pauseScale;
        const bool startsAPass = !o.Arguments.empty();
        o.StateFolder = stateDir.path();
        // Never a notification on the desktop of whoever runs the tests.
        const char* marker = std::getenv("WENDLEMOOR_TEST_KEYRING");
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        o.Notifications = marker && bus && std::string(marker) == bus;
        o.TrustBox = [this](QWidget*, const ftp::TPeerTrust& trust) {
            trusts.push_back(trust);
            return nextTrust;
        };
        form = std::make_unique<Unit1::TForm1>(std::move(o));
        form->Engine().Options.UploadQuiet = std::chrono::milliseconds(0); // no wait for fresh files
        // The store answers for the start-up configuration later; a pass the
        // command line started is held until then, and its lines count.
        if (!startsAPass) {
            EXPECT_TRUE(WaitUntil([this] { return !form->PasswordPending(); }));
        }
        // What creation logged (a keyring that cannot be reached, say) is not
        // what the tests look at.
        base1 = int(Lines(child<QPlainTextEdit>("Memo1")).size());
        base2 = int(Lines(child<QPlainTextEdit>("Memo2")).size());
    }
    int base1 = 0, base2 = 0;

    template <class T> T* child(const char* name) const {
        T* w = form->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QLineEdit* edit(const char* name) const { return child<QLineEdit>(name); }
    QPushButton* button(const char* name) const { return child<QPushButton>(name); }
    // The lines of pane 1 or 2 since the window was made, those still held
    // for the next batch included.
    QStringList pane(int n) const {
        form->FlushMessages();
        return Lines(child<QPlainTextEdit>(n == 1 ? "Memo1" : "Memo2")).mid(n == 1 ? base1 : base2);
    }

    void fill(const std::string& host, const std::string& user, const std::string& password,
              const std::string& local, const std::string& remote,
              const std::string& mask = "*.*") {
        edit("Edit1")->setText(QString::fromStdString(host));
        edit("Edit2")->setText(QString::fromStdString(user));
        edit("Edit3")->setText(QString::fromStdString(password));
        edit("Edit4")->setText(QString::fromStdString(local));
        edit("Edit5")->setText(QString::fromStdString(remote));
        edit("Edit6")->setText(QString::fromStdString(mask));
    }

    // Waits until the secret store has answered for the loaded configuration.
    bool waitPassword() const {
        return WaitUntil([this] { return !form->PasswordPending(); });
    }

    // Waits until no pass thread is left and the panes are up to date.
    bool waitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return WaitUntil([this] { return !form->PassActive() && form->QueuedLines() == 0; },
                         timeout);
    }
};

} // namespace guitest

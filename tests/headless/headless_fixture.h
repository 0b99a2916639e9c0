#pragma once
// Helpers of the wendlemoor-sync tests: the real executable as a child
// process, with a home of its own (for ~/.netrc) and a secret store that is
// the throw-away keyring when the tests run inside one, else none at all.

#include "tests/support/ChildRun.h"
#include "tests/support/TempDir.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace headlesstest {

inline bool InThrowAwayKeyring() {
    const char* marker = std::getenv("WENDLEMOOR_TEST_KEYRING");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return marker != nullptr && bus != nullptr && std::string(marker) == bus;
}

// Runs the filter again inside tests/support/with-keyring; 0 when it passed.
inline int RunInThrowAwayKeyring(const QString& filter) {
    const auto script =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "support" / "with-keyring";
    return testsupport::RunThisTestAgain(filter, QProcessEnvironment::systemEnvironment(),
                                         {"bash", QString::fromStdString(script.string())});
}

struct SyncRun {
    int code = -1; // -1: crashed or still running at the limit
    std::string out, err;
    std::vector<std::string> lines() const { // of standard output
        std::vector<std::string> v;
        std::size_t at = 0;
        for (std::size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
            v.push_back(out.substr(at, nl - at));
        if (at < out.size())
            v.push_back(out.substr(at));
        return v;
    }
};

// A home for the child: its own ~/.netrc and XDG folders.
struct Home {
    testsupport::TempDir dir{"wendlemoor-home"};
    std::string ini = dir / "wendlemoor.ini";

    QProcessEnvironment env() const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        const QString home = QString::fromStdString(dir.path());
        e.insert("HOME", home);
        e.insert("XDG_CONFIG_HOME", home + "/.config");
        e.insert("XDG_STATE_HOME", home + "/.local/state");
        // Never the user's own keyring: the throw-away one, or no bus at all.
        if (!InThrowAwayKeyring())
            e.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home + "/no-such-bus");
        e.remove("DISPLAY");
        e.remove("WAYLAND_DISPLAY");
        return e;
    }
    void writeIni(const std::string& text) const { dir.write("wendlemoor.ini", text); }
    void writeNetrc(const std::string& text, std::filesystem::perms mode) const {
        dir.write(".netrc", text);
        std::filesystem::permissions(dir / ".netrc", mode);
    }
};

// Starts wendlemoor-sync --ini <home's file> ARGS.
inline void StartSync(QProcess& child, const Home& home, QStringList args) {
    args.prepend(QString::fromStdString(home.ini));
    args.prepend("--ini");
    child.setProcessEnvironment(home.env());
    child.start(WENDLEMOOR_SYNC_EXE, args);
    EXPECT_TRUE(child.waitForStarted(10000));
}

inline SyncRun Finish(QProcess& child, int timeoutMs = 60000) {
    SyncRun r;
    if (!child.waitForFinished(timeoutMs)) {
        child.kill();
        child.waitForFinished();
    } else if (child.exitStatus() == QProcess::NormalExit) {
        r.code = child.exitCode();
    }
    r.out = child.readAllStandardOutput().toStdString();
    r.err = child.readAllStandardError().toStdString();
#ifdef _WIN32
    // A Windows console program ends its lines with CR LF.
    for (std::string* text : {&r.out, &r.err})
        for (std::size_t at; (at = text->find("\r\n")) != std::string::npos;)
            text->erase(at, 1);
#endif
    return r;
}

inline SyncRun RunSync(const Home& home, const QStringList& args) {
    QProcess child;
    StartSync(child, home, args);
    return Finish(child);
}

} // namespace headlesstest

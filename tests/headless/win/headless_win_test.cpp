// wendlemoor-sync.exe as a Windows user starts it: arguments with letters
// the ANSI code page cannot spell reach the program whole.
#include "tests/support/Daemon.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <string>

namespace {

using testsupport::TempDir;

struct Outcome {
    int status = -1;
    std::string out;
};

Outcome sync(const QStringList& arguments) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QString::fromUtf8(WENDLEMOOR_SYNC_EXE), arguments);
    Outcome r;
    if (!p.waitForFinished(60000))
        return r;
    r.status = p.exitCode();
    r.out = p.readAll().toStdString();
    return r;
}

TEST(HeadlessWindows, wideArgumentsArriveWhole) {
    TempDir dir;
    dir.write("site\\a.txt", "a");
    // A server that refuses: the configuration was found and read when the
    // pass gets as far as connecting (status 3).
    const std::string ini =
        dir.write("ü-dir 日本\\w.ini", "[Default]\r\nHostname=127.0.0.1:1\r\n\r\n[Café]\r\n"
                                        "Hostname=127.0.0.1:" +
                                            std::to_string(testsupport::FreeLoopbackPort()) +
                                            "\r\nUsername=u\r\nPassword=p\r\nLocaldir=" +
                                            dir.mkdir("site") + "\r\nHostdir=/\r\nWatch=0\r\n");
    const Outcome r = sync({"--ini", QString::fromStdString(ini), "--config", QStringLiteral("Café"),
                        "startstop"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_EQ(r.out.find("No configuration file"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Unknown configuration"), std::string::npos) << r.out;
}

} // namespace

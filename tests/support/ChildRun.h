#pragma once
// Runs the current test executable again with a gtest filter and another
// environment, optionally behind a wrapper command (e.g. with-keyring).
// Returns the child's exit code, -1 when it crashed or outlived timeoutMs.

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace testsupport {

inline int RunThisTestAgain(const QString& filter, const QProcessEnvironment& env,
                            QStringList wrapper = {}, int timeoutMs = 150000) {
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    QStringList args = wrapper;
    args << QCoreApplication::applicationFilePath() << "--gtest_filter=" + filter;
    const QString program = args.takeFirst();
    child.start(program, args);
    if (!child.waitForFinished(timeoutMs)) {
        child.kill();
        child.waitForFinished();
        return -1;
    }
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

} // namespace testsupport

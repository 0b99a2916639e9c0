#pragma once
// The fake Secret Service (fake-secret-service.py) for faults a real keyring
// will not produce on demand: run this test executable again on a bus where
// it owns the store's name, and make it answer what it holds.

#include "tests/support/ChildRun.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <gtest/gtest.h>

#include <filesystem>

namespace testsupport {

// Runs the cases named by filter again against the fake store in mode
// ("silent" or "dismiss"), with env (which names the child's case).
inline int RunAgainstFakeSecretStore(const char* mode, const QProcessEnvironment& env,
                                     const QString& filter) {
    return RunThisTestAgain(
        filter, env,
        {"/usr/bin/python3",
         QString::fromStdString(
             (std::filesystem::path(__FILE__).parent_path() / "fake-secret-service.py").string()),
         mode},
        120000);
}

// Makes the fake store answer every call it holds (with an error), so that
// abandoned jobs finish.
inline void ReleaseFakeSecretStore() {
    QProcess gdbus;
    gdbus.start("gdbus", {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                          "/test", "--method", "org.wendlemoor.Test.Release"});
    ASSERT_TRUE(gdbus.waitForFinished(10000));
    ASSERT_EQ(gdbus.exitCode(), 0) << gdbus.readAllStandardError().toStdString();
}

} // namespace testsupport

#include "platform/SecretStore.h"
#include "tests/support/ChildRun.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using platform::SecretResult;
using platform::SecretStore;

namespace {

// The store needs a Qt event loop; gtest's main does not make an application.
void ensureApp() {
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "secretstore_test";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
}

std::string uniqueKey(const char* what) {
    return std::string("test-") + what + "-" + std::to_string(::getpid());
}

bool inThrowAwayKeyring() {
    const char* marker = std::getenv("WENDLEMOOR_TEST_KEYRING");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return marker != nullptr && bus != nullptr && std::string(marker) == bus;
}

const char* childCase() {
    const char* c = std::getenv("WENDLEMOOR_SECRET_CASE");
    return c ? c : "";
}

QString withKeyringScript() {
    return QString::fromStdString(
        (std::filesystem::path(__FILE__).parent_path().parent_path() / "support" / "with-keyring")
            .string());
}

class SecretStoreKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inThrowAwayKeyring())
            GTEST_SKIP() << "runs inside tests/support/with-keyring only";
        ensureApp();
    }
    SecretStore store{"wendlemoor", 20s};
};

TEST_F(SecretStoreKeyring, writeReadOverwriteRemove) {
    const std::string key = uniqueKey("roundtrip");
    const std::string secret = "p\xC3\xA4ss w\xC3\xB6rd \xE2\x82\xAC=;#";
    ASSERT_EQ(store.Write(key, secret).status, SecretResult::Ok);
    SecretResult read = store.Read(key);
    ASSERT_EQ(read.status, SecretResult::Ok) << read.reason;
    EXPECT_EQ(read.secret, secret);

    ASSERT_EQ(store.Write(key, "second").status, SecretResult::Ok);
    EXPECT_EQ(store.Read(key).secret, "second");
    // Another service's entry of the same name is another secret.
    EXPECT_EQ(SecretStore("wendlemoor-other", 20s).Read(key).status, SecretResult::NotFound);

    EXPECT_EQ(store.Remove(key).status, SecretResult::Ok);
    EXPECT_EQ(store.Read(key).status, SecretResult::NotFound);
    // The Secret Service does not tell an absent entry from a removed one.
    EXPECT_NE(store.Remove(key).status, SecretResult::Unreachable);
}

TEST_F(SecretStoreKeyring, unknownKey_notFound) {
    const SecretResult r = store.Read(uniqueKey("never-written"));
    EXPECT_EQ(r.status, SecretResult::NotFound);
    EXPECT_TRUE(r.secret.empty());
}

TEST_F(SecretStoreKeyring, emptyPassword_storedAsSuch) {
    const std::string key = uniqueKey("empty");
    ASSERT_EQ(store.Write(key, "").status, SecretResult::Ok);
    const SecretResult r = store.Read(key);
    EXPECT_EQ(r.status, SecretResult::Ok);
    EXPECT_EQ(r.secret, "");
    store.Remove(key);
}

// When not run by the wrapper, start the throw-away keyring for the suite above.
TEST(SecretStore, realKeyringSuite_passesInAThrowAwayKeyring) {
    if (inThrowAwayKeyring() || *childCase() != '\0')
        GTEST_SKIP() << "already inside the throw-away keyring";
    ensureApp();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    EXPECT_EQ(testsupport::RunThisTestAgain("SecretStoreKeyring.*", env,
                                            {"bash", withKeyringScript()}, 120000),
              0);
}

// No bus at all: every call says why, quickly, and nothing lands in a file.
TEST(SecretStore, noStoreReachable_unreachableWithReasonAndNoFile) {
    if (*childCase() != '\0')
        GTEST_SKIP();
    ensureApp();
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("WENDLEMOOR_SECRET_CASE", "nobus");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-such-bus");
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.remove("DISPLAY");
    env.remove("WENDLEMOOR_TEST_KEYRING");
    EXPECT_EQ(testsupport::RunThisTestAgain("SecretStoreChild.noBus*", env, {}, 120000), 0);
    QStringList files;
    for (QDirIterator it(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext();)
        files << it.next();
    EXPECT_TRUE(files.isEmpty()) << files.join(", ").toStdString();
}

TEST(SecretStoreChild, noBus_everyCallUnreachableWithReason) {
    if (std::string(childCase()) != "nobus")
        GTEST_SKIP() << "run by noStoreReachable_unreachableWithReasonAndNoFile";
    ensureApp();
    const SecretStore store("wendlemoor", 20s);
    QElapsedTimer clock;
    clock.start();
    for (const SecretResult& r :
         {store.Write("Site", "secret-in-clear?"), store.Read("Site"), store.Remove("Site")}) {
        EXPECT_EQ(r.status, SecretResult::Unreachable);
        EXPECT_FALSE(r.reason.empty());
        EXPECT_TRUE(r.secret.empty());
        std::cout << "reason: " << r.reason << "\n";
    }
    EXPECT_LT(clock.elapsed(), 10000) << "a missing bus is known at once, not after the wait";
    EXPECT_EQ(SecretStore::PendingJobs(), 0);
}

// A peer that accepts the connection and never says a word: the call gives up
// at its bound, the job is left to finish, and it finishes safely later.
TEST(SecretStore, silentStore_timesOutAndLateFinishIsSafe) {
    if (*childCase() != '\0')
        GTEST_SKIP();
    ensureApp();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("WENDLEMOOR_SECRET_CASE", "silent");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path() + "/silent-bus");
    env.insert("XDG_CONFIG_HOME", dir.path() + "/config");
    env.remove("WENDLEMOOR_TEST_KEYRING");
    EXPECT_EQ(testsupport::RunThisTestAgain("SecretStoreChild.silent*", env, {}, 120000), 0);
}

TEST(SecretStoreChild, silent_timesOutThenFinishesLate) {
    if (std::string(childCase()) != "silent")
        GTEST_SKIP() << "run by silentStore_timesOutAndLateFinishIsSafe";
    ensureApp();
    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string path = address.substr(std::string("unix:path=").size());

    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof sa.sun_path);
    std::copy(path.begin(), path.end(), sa.sun_path);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(server, 8), 0);
    std::atomic<bool> hangUp{false};
    std::thread peer([&] {
        std::vector<int> clients;
        while (!hangUp) {
            timeval tv{0, 20000};
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(server, &fds);
            if (::select(server + 1, &fds, nullptr, nullptr, &tv) > 0)
                clients.push_back(::accept(server, nullptr, nullptr));
        }
        for (int c : clients)
            ::close(c);
    });

    const SecretStore store("wendlemoor", 300ms);
    QElapsedTimer clock;
    clock.start();
    const SecretResult first = store.Read("Site");
    EXPECT_EQ(first.status, SecretResult::Unreachable);
    EXPECT_NE(first.reason.find("did not answer"), std::string::npos) << first.reason;
    EXPECT_GE(clock.elapsed(), 250);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(SecretStore::PendingJobs(), 1);

    clock.restart();
    const SecretResult second = store.Write("Site", "pw");
    EXPECT_EQ(second.status, SecretResult::Unreachable);
    EXPECT_NE(second.reason.find("earlier request"), std::string::npos) << second.reason;
    EXPECT_LT(clock.elapsed(), 200) << "no second wait behind the silent job";

    // The peer hangs up: the pending job now finishes, and deletes itself.
    hangUp = true;
    peer.join();
    ::close(server);
    clock.restart();
    while (SecretStore::PendingJobs() > 0 && clock.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    EXPECT_EQ(SecretStore::PendingJobs(), 0);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10); // run the deleteLater
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

#include "platform/SecretStore.h"
#include "tests/support/ChildRun.h"
#include "tests/support/FakeSecretStore.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/StoredSecrets.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// A server of its own for each test: the keyring is shared by the whole run.
platform::TSecretKey uniqueKey(const char* what) {
    platform::TSecretKey k;
    k.Protocol = "ftp";
    k.Server = std::string("test-") + what + "-" + std::to_string(::getpid()) + ".example";
    k.Port = 21;
    k.User = "tester";
    k.Label = std::string("Wendlemoor: ") + what;
    return k;
}

// For the stores that never get as far as filing anything.
const platform::TSecretKey kSite{"ftp", "site.example", 21, "bob", "Wendlemoor: Site"};

bool inThrowAwayKeyring() {
    const char* marker = std::getenv("WENDLEMOOR_TEST_KEYRING");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return marker != nullptr && bus != nullptr && std::string(marker) == bus;
}

const char* childCase() {
    const char* c = std::getenv("WENDLEMOOR_SECRET_CASE");
    return c ? c : "";
}

QString supportFile(const char* name) {
    return QString::fromStdString(
        (std::filesystem::path(__FILE__).parent_path().parent_path() / "support" / name).string());
}

QString withKeyringScript() {
    return supportFile("with-keyring");
}

// Runs the child cases named by filter against our fake Secret Service.
int runAgainstFakeStore(const char* mode, const char* childCaseName, const QString& filter) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("WENDLEMOOR_SECRET_CASE", childCaseName);
    return testsupport::RunAgainstFakeSecretStore(mode, env, filter);
}

using testsupport::PumpUntil;
using testsupport::ReleaseFakeSecretStore;

void drainDeferredDeletes() {
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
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
    const platform::TSecretKey key = uniqueKey("roundtrip");
    const std::string secret = "p\xC3\xA4ss w\xC3\xB6rd \xE2\x82\xAC=;#";
    ASSERT_EQ(store.Write(key, secret).status, SecretResult::Ok);
    SecretResult read = store.Read(key);
    ASSERT_EQ(read.status, SecretResult::Ok) << read.reason;
    EXPECT_EQ(read.secret, secret);

    ASSERT_EQ(store.Write(key, "second").status, SecretResult::Ok);
    EXPECT_EQ(store.Read(key).secret, "second");
    // What it opens is the key: another protocol, port, user or server is
    // another secret; the label is only what the store's tools show.
    auto with = [&](auto change) {
        platform::TSecretKey k = key;
        change(k);
        return k;
    };
    for (const platform::TSecretKey& other :
         {with([](auto& k) { k.Protocol = "ftpes"; }), with([](auto& k) { k.Port = 2121; }),
          with([](auto& k) { k.User = "someone"; }), with([](auto& k) { k.Server += "x"; })})
        EXPECT_EQ(store.Read(other).status, SecretResult::NotFound)
            << other.Protocol << " " << other.Server << " " << other.Port << " " << other.User;
    EXPECT_EQ(store.Read(with([](auto& k) { k.Label = "another label"; })).secret, "second");
    // Filed as a network password, as other programs read one, once.
    const auto entries = testsupport::EntriesForServer(key.Server);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Label, key.Label);
    EXPECT_EQ(entries[0].Secret, "second");
    const std::map<std::string, std::string> expected = {
        {"xdg:schema", "org.gnome.keyring.NetworkPassword"},
        {"protocol", "ftp"},
        {"server", key.Server},
        {"port", "21"},
        {"user", "tester"}};
    EXPECT_EQ(entries[0].Attributes, expected);

    EXPECT_EQ(store.Remove(key).status, SecretResult::Ok);
    EXPECT_EQ(store.Read(key).status, SecretResult::NotFound);
    // The Secret Service does not tell an absent entry from a removed one.
    EXPECT_NE(store.Remove(key).status, SecretResult::Unreachable);
}

TEST_F(SecretStoreKeyring, asyncWriteReadRemove_answerFromTheEventLoop) {
    const platform::TSecretKey key = uniqueKey("async");
    std::vector<SecretResult> answers;
    QObject context;
    const auto record = [&](const SecretResult& r) { answers.push_back(r); };
    store.WriteAsync(key, "async secret", &context, record);
    store.ReadAsync(key, &context, record);
    store.RemoveAsync(key, &context, record);
    store.ReadAsync(key, &context, record);
    EXPECT_TRUE(answers.empty()) << "no answer inside the call";
    ASSERT_TRUE(PumpUntil([&] { return answers.size() == 4; }));
    EXPECT_EQ(answers[0].status, SecretResult::Ok) << answers[0].detail;
    EXPECT_EQ(answers[1].status, SecretResult::Ok) << answers[1].detail;
    EXPECT_EQ(answers[1].secret, "async secret");
    EXPECT_EQ(answers[2].status, SecretResult::Ok);
    EXPECT_EQ(answers[3].status, SecretResult::NotFound);

    // An answer whose context is gone is dropped, and the next still comes.
    bool goneCalled = false;
    bool laterCalled = false;
    auto gone = std::make_unique<QObject>();
    store.ReadAsync(key, gone.get(), [&](const SecretResult&) { goneCalled = true; });
    gone.reset();
    store.ReadAsync(key, &context, [&](const SecretResult&) { laterCalled = true; });
    ASSERT_TRUE(PumpUntil([&] { return laterCalled; }));
    EXPECT_FALSE(goneCalled);
}

TEST_F(SecretStoreKeyring, unknownKey_notFound) {
    const SecretResult r = store.Read(uniqueKey("never-written"));
    EXPECT_EQ(r.status, SecretResult::NotFound);
    EXPECT_TRUE(r.secret.empty());
}

TEST_F(SecretStoreKeyring, emptyPassword_storedAsSuch) {
    const platform::TSecretKey key = uniqueKey("empty");
    ASSERT_EQ(store.Write(key, "").status, SecretResult::Ok);
    const SecretResult r = store.Read(key);
    EXPECT_EQ(r.status, SecretResult::Ok);
    EXPECT_EQ(r.secret, "");
    store.Remove(key);
}

// Entries an earlier version filed under the service and a configuration's
// name: found and removed by that name alone, and never given for a key,
// though their "user" and "server" look like one's.
TEST_F(SecretStoreKeyring, earlierEntries_byNameAlone_neverForAKey) {
    const std::string name = "Earlier-" + std::to_string(::getpid());
    ASSERT_TRUE(testsupport::StoreEarlierSecret("wendlemoor", name, "old secret"));
    const SecretResult earlier = store.ReadEarlier(name);
    ASSERT_EQ(earlier.status, SecretResult::Ok) << earlier.reason;
    EXPECT_EQ(earlier.secret, "old secret");
    const platform::TSecretKey lookalike{"ftp", "wendlemoor", 21, name, ""};
    EXPECT_EQ(store.Read(lookalike).status, SecretResult::NotFound);
    EXPECT_EQ(SecretStore("wendlemoor-other", 20s).ReadEarlier(name).status,
              SecretResult::NotFound);
    EXPECT_EQ(store.RemoveEarlier(name).status, SecretResult::Ok);
    EXPECT_FALSE(testsupport::EarlierSecretExists("wendlemoor", name));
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
         {store.Write(kSite, "secret-in-clear?"), store.Read(kSite), store.Remove(kSite)}) {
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
    const SecretResult first = store.Read(kSite);
    EXPECT_EQ(first.status, SecretResult::Unreachable);
    EXPECT_NE(first.reason.find("did not answer"), std::string::npos) << first.reason;
    EXPECT_GE(clock.elapsed(), 250);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(SecretStore::PendingJobs(), 1);

    // No second wait behind the silent job: answered for that job, not after
    // a time-out of its own.
    const SecretResult second = store.Write(kSite, "pw");
    EXPECT_EQ(second.status, SecretResult::Unreachable);
    EXPECT_NE(second.reason.find("earlier request"), std::string::npos) << second.reason;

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
    drainDeferredDeletes();
}

// A store that accepts calls and never answers: the call returns at once, the
// event loop keeps its pace while the job is pending, the job is answered
// Unreachable at its bound, and later jobs do not queue behind it.
TEST(SecretStore, silentStoreAsync_eventLoopKeepsItsPace) {
    if (*childCase() != '\0')
        GTEST_SKIP();
    ensureApp();
    EXPECT_EQ(runAgainstFakeStore("silent", "asyncsilent", "SecretStoreChild.asyncSilent*"), 0);
}

TEST(SecretStoreChild, asyncSilent_returnsAtOnceTimerNeverLateBoundedAnswer) {
    if (std::string(childCase()) != "asyncsilent")
        GTEST_SKIP() << "run by silentStoreAsync_eventLoopKeepsItsPace";
    // The bound: what a call that waited for the store would take. Not
    // waiting is told by order, a stall by a bound far below it.
    const auto wait = 3000ms;
    const qint64 farBelow = wait.count() / 10;
    SecretStore store("wendlemoor", wait);

    std::optional<SecretResult> answer;
    QElapsedTimer clock;
    clock.start();
    store.ReadAsync(kSite, nullptr, [&](const SecretResult& r) { answer = r; });
    EXPECT_FALSE(answer) << "the call returns before any answer";

    // While the job is pending: a UI-thread timer of 10 ms, and how late its
    // ticks come.
    QElapsedTimer sinceTick;
    qint64 worstLateMs = 0;
    int ticks = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        worstLateMs = std::max(worstLateMs, sinceTick.restart() - 10);
        ++ticks;
    });
    sinceTick.start();
    tick.start();
    ASSERT_TRUE(PumpUntil([&] { return answer.has_value(); }));
    tick.stop();
    EXPECT_GE(clock.elapsed(), wait.count() * 9 / 10);
    EXPECT_EQ(answer->status, SecretResult::Unreachable);
    EXPECT_NE(answer->reason.find("did not answer within 3 s"), std::string::npos)
        << answer->reason;
    std::cout << "timer ticks " << ticks << ", worst lateness " << worstLateMs << " ms\n";
    EXPECT_GT(ticks, 10);
    EXPECT_LT(worstLateMs, farBelow) << "the event loop stalled while the job was pending";
    EXPECT_EQ(SecretStore::PendingJobs(), 1);

    // A later job is answered from the event loop, for the pending one, not
    // queued behind it.
    std::optional<SecretResult> later;
    store.WriteAsync(kSite, "pw", nullptr, [&](const SecretResult& r) { later = r; });
    EXPECT_FALSE(later);
    ASSERT_TRUE(PumpUntil([&] { return later.has_value(); }));
    EXPECT_EQ(later->status, SecretResult::Unreachable);
    EXPECT_NE(later->reason.find("earlier request"), std::string::npos) << later->reason;

    ReleaseFakeSecretStore();
    EXPECT_TRUE(PumpUntil([] { return SecretStore::PendingJobs() == 0; }));
    drainDeferredDeletes();
}

// Closing while a job is pending: no answer comes, nothing is touched after
// the store and the context are gone, and the job ends safely (ASan).
TEST(SecretStore, silentStoreAsync_destroyedWhilePendingIsSafe) {
    if (*childCase() != '\0')
        GTEST_SKIP();
    ensureApp();
    EXPECT_EQ(runAgainstFakeStore("silent", "asyncdestroy", "SecretStoreChild.asyncDestroy*"), 0);
}

TEST(SecretStoreChild, asyncDestroy_noAnswerAfterStoreOrContextIsGone) {
    if (std::string(childCase()) != "asyncdestroy")
        GTEST_SKIP() << "run by silentStoreAsync_destroyedWhilePendingIsSafe";
    int answers = 0;
    auto store = std::make_unique<SecretStore>("wendlemoor", 60s);
    store->ReadAsync(kSite, nullptr, [&](const SecretResult&) { ++answers; });
    store->WriteAsync(kSite, "queued", nullptr, [&](const SecretResult&) { ++answers; });
    PumpUntil([] { return false; }, 200); // the job is sent and held
    store.reset();
    EXPECT_EQ(SecretStore::PendingJobs(), 1);

    SecretStore other("wendlemoor", 60s);
    auto context = std::make_unique<QObject>();
    other.ReadAsync(kSite, context.get(), [&](const SecretResult&) { ++answers; });
    context.reset();
    bool lastAnswered = false;
    other.ReadAsync(kSite, nullptr, [&](const SecretResult&) { lastAnswered = true; });
    ASSERT_TRUE(PumpUntil([&] { return lastAnswered; }));
    EXPECT_EQ(answers, 0);

    ReleaseFakeSecretStore();
    EXPECT_TRUE(PumpUntil([] { return SecretStore::PendingJobs() == 0; }));
    drainDeferredDeletes();
    EXPECT_EQ(answers, 0);
}

// A prompt the user dismisses: Cancelled, "cancelled" for the user, the
// store's own text apart.
TEST(SecretStore, dismissedPrompt_cancelled) {
    if (*childCase() != '\0')
        GTEST_SKIP();
    ensureApp();
    EXPECT_EQ(runAgainstFakeStore("dismiss", "dismiss", "SecretStoreChild.dismiss*"), 0);
}

TEST(SecretStoreChild, dismiss_writeIsCancelledWithTheRawTextApart) {
    if (std::string(childCase()) != "dismiss")
        GTEST_SKIP() << "run by dismissedPrompt_cancelled";
    SecretStore store("wendlemoor", 20s);
    std::optional<SecretResult> written;
    store.WriteAsync(kSite, "pw", nullptr, [&](const SecretResult& r) { written = r; });
    ASSERT_TRUE(PumpUntil([&] { return written.has_value(); }));
    EXPECT_EQ(written->status, SecretResult::Cancelled)
        << written->reason << " / " << written->detail;
    EXPECT_NE(written->reason.find("cancelled"), std::string::npos) << written->reason;
    EXPECT_FALSE(written->detail.empty());
    EXPECT_EQ(written->reason.find(written->detail), std::string::npos);
    std::cout << "detail: " << written->detail << "\n";

    // The blocking call gives the same answer.
    EXPECT_EQ(store.Write(kSite, "pw").status, SecretResult::Cancelled);
}

} // namespace

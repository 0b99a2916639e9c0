#include "platform/Thread.h"
#include "platform/UiThread.h"
#include "tests/support/PumpUntil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace platform;

namespace {

using testsupport::PumpUntil;

// A one-shot signal between threads.
class Latch {
public:
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(int limitMs = 5000) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A thread whose body is a lambda; the lambda gets the thread for
// Synchronize() and Terminated().
class LambdaThread : public TThread {
public:
    using Body = std::function<void(LambdaThread&)>;
    explicit LambdaThread(Body body, bool suspended = true, std::atomic<int>* deaths = nullptr)
        : TThread(suspended), body_(std::move(body)), deaths_(deaths) {}
    ~LambdaThread() override {
        if (deaths_)
            ++*deaths_;
    }
    using TThread::Synchronize;

protected:
    void Execute() override { body_(*this); }

private:
    Body body_;
    std::atomic<int>* deaths_;
};

int niceOfThread(pid_t tid) {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

} // namespace

TEST(Thread, bodyInSynchronize_finishesWhileTheUiThreadWaits) {
    ASSERT_TRUE(IsUiThread());
    std::atomic<int> handed{0};
    std::atomic<bool> ranOnUi{true};
    LambdaThread t([&](LambdaThread& self) {
        EXPECT_FALSE(IsUiThread());
        for (int i = 0; i < 20; ++i)
            self.Synchronize([&] {
                ranOnUi = ranOnUi && IsUiThread();
                ++handed;
            });
    });
    t.Start();
    t.WaitFor(); // would deadlock if it did not serve the hand-overs
    EXPECT_TRUE(t.Finished());
    EXPECT_EQ(handed, 20);
    EXPECT_TRUE(ranOnUi);
}

TEST(Thread, synchronize_passesTheCallsExceptionBackToTheWorker) {
    std::string caught;
    LambdaThread t([&](LambdaThread& self) {
        try {
            self.Synchronize([] { throw std::runtime_error("refused on the UI thread"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    });
    t.Start();
    t.WaitFor();
    EXPECT_EQ(caught, "refused on the UI thread");
    EXPECT_EQ(t.FatalException(), nullptr);
}

TEST(Thread, onTerminate_runsOnTheUiThreadAfterTheBody) {
    std::atomic<bool> bodyDone{false};
    bool notified = false, onUi = false, bodyWasDone = false;
    LambdaThread t([&](LambdaThread&) { bodyDone = true; });
    t.OnTerminate = [&](TThread* sender) {
        notified = sender == &t;
        onUi = QThread::currentThread() == QCoreApplication::instance()->thread();
        bodyWasDone = bodyDone && sender->Finished();
    };
    t.Start();
    ASSERT_TRUE(PumpUntil([&] { return notified; }));
    EXPECT_TRUE(onUi);
    EXPECT_TRUE(bodyWasDone);
}

TEST(Thread, freeOnTerminate_deletesAfterTheNotification) {
    std::atomic<int> deaths{0};
    int deathsSeenByNotification = -1;
    auto* t = new LambdaThread([](LambdaThread&) {}, true, &deaths);
    t->FreeOnTerminate = true;
    t->OnTerminate = [&](TThread*) { deathsSeenByNotification = deaths; };
    t->Start();
    ASSERT_TRUE(PumpUntil([&] { return deaths == 1; }));
    EXPECT_EQ(deathsSeenByNotification, 0);
}

// The owner of a self-deleting thread may wait for it; the object can go
// away inside the wait, which must then touch nothing of it.
TEST(Thread, freeOnTerminate_waitedForWhileItDeletesItself) {
    std::atomic<int> deaths{0};
    auto* t = new LambdaThread(
        [](LambdaThread& self) {
            for (int i = 0; i < 5; ++i)
                self.Synchronize([] {});
        },
        true, &deaths);
    t->FreeOnTerminate = true;
    t->Start();
    t->WaitFor();
    ASSERT_TRUE(PumpUntil([&] { return deaths == 1; }));
}

TEST(Thread, exceptionEscapingTheBody_endsOnlyThatThread) {
    bool notified = false;
    LambdaThread t([](LambdaThread&) { throw std::runtime_error("body failed"); });
    t.OnTerminate = [&](TThread*) { notified = true; };
    t.Start();
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
    ASSERT_NE(t.FatalException(), nullptr);
    EXPECT_THROW(std::rethrow_exception(t.FatalException()), std::runtime_error);
    EXPECT_TRUE(PumpUntil([&] { return notified; }));
}

TEST(Thread, terminate_isSeenByTheBody_andWaitForWorksOffTheUiThread) {
    Latch running;
    LambdaThread t([&](LambdaThread& self) {
        running.open();
        while (!self.Terminated())
            std::this_thread::yield();
    });
    EXPECT_FALSE(t.Terminated());
    t.Start();
    ASSERT_TRUE(running.wait());
    EXPECT_FALSE(t.Finished());
    std::thread waiter([&] {
        t.Terminate();
        t.WaitFor();
    });
    waiter.join();
    EXPECT_TRUE(t.Terminated());
    EXPECT_TRUE(t.Finished());
}

TEST(Thread, priority_appliedBeforeStartAndAtOnceWhileRunning) {
    if (niceOfThread(::gettid()) != 0)
        GTEST_SKIP() << "run under nice: the levels below are absolute";
    std::atomic<pid_t> tid{0};
    std::atomic<int> niceAtStart{-100}, niceAfterChange{-100};
    Latch changed, started;
    LambdaThread t([&](LambdaThread&) {
        tid = ::gettid();
        niceAtStart = niceOfThread(tid);
        started.open();
        changed.wait();
        niceAfterChange = niceOfThread(tid);
    });
    EXPECT_EQ(t.Priority(), tpNormal);
    t.SetPriority(tpLower);
    t.Start();
    ASSERT_TRUE(started.wait());
    EXPECT_EQ(niceAtStart, 5);
    t.SetPriority(tpIdle);
    EXPECT_EQ(t.Priority(), tpIdle);
    EXPECT_EQ(niceOfThread(tid), 19); // already, before the body looks
    changed.open();
    t.WaitFor();
    EXPECT_EQ(niceAfterChange, 19);
    EXPECT_EQ(niceOfThread(::gettid()), 0) << "the UI thread must keep its own priority";
}

TEST(Thread, notSuspended_startsOnceBackInTheEventLoop) {
    std::atomic<bool> ran{false};
    LambdaThread t([&](LambdaThread&) { ran = true; }, false);
    EXPECT_FALSE(ran); // the derived part was not complete when the base ran
    ASSERT_TRUE(PumpUntil([&] { return t.Finished(); }));
    EXPECT_TRUE(ran);
}

TEST(Thread, destroyedWithItsNotificationStillQueued_dropsIt) {
    bool notified = false;
    {
        LambdaThread t([](LambdaThread&) {});
        t.OnTerminate = [&](TThread*) { notified = true; };
        t.Start();
        while (!t.Finished())
            std::this_thread::yield(); // no event served: the notification stays queued
    }
    PumpUntil([] { return false; }, 50);
    EXPECT_FALSE(notified);
}

// Its body uses nothing of the derived object, which is gone by the time the
// base destructor waits.
std::atomic<bool> spinnerRunning{false}, spinnerEnded{false};
class Spinner : public TThread {
public:
    Spinner() : TThread(true) {}

protected:
    void Execute() override {
        spinnerRunning = true;
        while (!Terminated())
            std::this_thread::yield();
        Synchronize([] {}); // needs the destructor to serve events
        spinnerEnded = true;
    }
};

TEST(Thread, destructorWaitsForARunningBody) {
    spinnerRunning = spinnerEnded = false;
    {
        Spinner t;
        t.Start();
        while (!spinnerRunning)
            std::this_thread::yield();
        t.Terminate();
    }
    EXPECT_TRUE(spinnerEnded);
}

// Its body uses a member of the derived part, whose destructor follows the
// rule of the header.
std::atomic<int> quickRuns{0};
class Quick : public TThread {
public:
    Quick() : TThread(true), log_(64, '.') {}
    ~Quick() override { SkipOrWaitForExecute(); }

protected:
    void Execute() override {
        log_ += "ran";
        ++quickRuns;
    }

private:
    std::string log_; // on the heap: a body that outlived it would show under ASan
};

// Destroyed as soon as started: the body runs or is skipped, but never meets
// the destructor (a race on the object's vtable under TSAN, a use of a freed
// member under ASan, a pure virtual call that ends the process).
TEST(Thread, destroyedRightAfterStart_endsCleanly) {
    quickRuns = 0;
    for (int i = 0; i < 200; ++i) {
        Quick q;
        q.Start();
    }
    // Whether a body got to run before its object went depends on the
    // scheduler (none may, on a loaded machine); surviving is the point.
    EXPECT_LE(quickRuns, 200);
}

TEST(Thread, neverStarted_waitsForNothing) {
    LambdaThread t([](LambdaThread&) { FAIL() << "must not run"; });
    t.WaitFor();
    EXPECT_FALSE(t.Finished());
}

TEST(UiThread, queueRunsLaterOnTheUiThread_andSurvivesAThrowingCall) {
    std::atomic<int> order{0};
    int queuedAt = -1;
    bool onUi = false;
    std::thread worker([&] {
        EXPECT_FALSE(IsUiThread());
        Queue([] { throw std::runtime_error("nobody to tell"); });
        Queue([&] {
            onUi = IsUiThread();
            queuedAt = order++;
        });
        ++order;
    });
    worker.join();
    EXPECT_EQ(queuedAt, -1); // not yet: nothing has served the queue
    ProcessMessages();
    EXPECT_EQ(queuedAt, 1);
    EXPECT_TRUE(onUi);

    // On the UI thread Synchronize runs the call directly.
    bool direct = false;
    Synchronize([&] { direct = true; });
    EXPECT_TRUE(direct);
}

// Without an application object there is no UI thread to hand anything to:
// calls run where they are made, and a self-deleting thread ends on itself.
TEST(ThreadWithoutApplication, everythingRunsOnTheCallersThread) {
    if (QCoreApplication::instance() != nullptr) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("WENDLEMOOR_TEST_NO_APP", "1");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=ThreadWithoutApplication.*"});
        ASSERT_TRUE(child.waitForFinished(60000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0);
        return;
    }
    std::thread::id worker;
    std::thread([&] {
        worker = std::this_thread::get_id();
        EXPECT_TRUE(IsUiThread());
        std::thread::id ranOn;
        Synchronize([&] { ranOn = std::this_thread::get_id(); });
        EXPECT_EQ(ranOn, worker);
    }).join();

    // Not suspended, yet nothing starts it: there is no event loop to wait for.
    std::atomic<bool> ran{false};
    LambdaThread idle([&](LambdaThread&) { ran = true; }, false);
    EXPECT_FALSE(idle.Finished());
    idle.Start();
    idle.WaitFor();
    EXPECT_TRUE(ran);

    std::atomic<int> deaths{0};
    std::atomic<bool> notifiedOnWorker{false};
    std::thread::id bodyThread;
    auto* t = new LambdaThread([&](LambdaThread&) { bodyThread = std::this_thread::get_id(); },
                               true, &deaths);
    t->FreeOnTerminate = true;
    t->OnTerminate = [&](TThread*) { notifiedOnWorker = std::this_thread::get_id() == bodyThread; };
    t->Start();
    QElapsedTimer timer;
    timer.start();
    while (deaths == 0 && timer.elapsed() < 5000)
        std::this_thread::yield();
    EXPECT_EQ(deaths, 1);
    EXPECT_TRUE(notifiedOnWorker);

    // Such a thread may free itself before Start() has returned: Start() must
    // be done with the object by then (a use after free under TSAN or ASan).
    constexpr int kMany = 100;
    for (int i = 0; i < kMany; ++i) {
        auto* quick = new LambdaThread([](LambdaThread&) {}, true, &deaths);
        quick->FreeOnTerminate = true;
        quick->Start();
    }
    timer.restart();
    while (deaths < 1 + kMany && timer.elapsed() < 5000)
        std::this_thread::yield();
    EXPECT_EQ(deaths, 1 + kMany);
}

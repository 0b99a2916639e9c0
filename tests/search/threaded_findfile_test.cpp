// The threaded search: events on the UI thread while the search thread waits,
// aborting from the UI thread and from a handler, priority changes, failures
// and destruction of a component whose thread still runs.

#include "TempTree.h"
#include "platform/Thread.h"
#include "search/FindFile.h"
#include "search/SearchThread.h"
#include "tests/support/PumpUntil.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace FindFile;
using searchtest::TempTree;

namespace {

using testsupport::PumpUntil;

// The using-declaration makes the inherited SearchThread public, so that the tests can see whether
// a thread object exists and ask it for its priority.
class ProbedFindFile : public TFindFile {
public:
    using TFindFile::SearchThread;
};

// Each test starts with 31 files in four folders, the root included, and a threaded component
// whose handlers record into the fixture. A test that assigns a handler of its own replaces the
// one set here, so whatever that one would have recorded keeps its initial value.
class ThreadedSearch : public ::testing::Test {
protected:
    void SetUp() override {
        // The remainder picks the folder: f0, f3 and so on go to d0, which gives d0, d1 and d2 ten
        // files each.
        for (int i = 0; i < 30; ++i)
            tree.file("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt");
        tree.file("top.txt");
        ff.SetLocation(tree.root());
        ff.Threaded = true;
        ff.OnFound = [this](TFindFile*, const std::string& folder, platform::TSearchRec& rec) {
            // Once false, the flag stays false, so a single event on a wrong thread is still
            // visible after the search.
            onUi = onUi && std::this_thread::get_id() == ui;
            found.push_back(folder + "/" + rec.Name);
        };
        ff.OnNewFolder = [this](TFindFile*, const std::string&, bool&) {
            onUi = onUi && std::this_thread::get_id() == ui;
            ++folders;
        };
        ff.OnComplete = [this](TFindFile* s) {
            onUi = onUi && std::this_thread::get_id() == ui;
            ++completions;
            // Both states are read inside the handler because the tests check what a completion
            // handler itself would see, not what holds some time later.
            busyAtComplete = s->Busy();
            abortedAtComplete = s->Aborted();
        };
    }

    // Declared before the component, so it is destroyed after it and the folders still exist while
    // a search is being stopped.
    TempTree tree;
    ProbedFindFile ff;
    const std::thread::id ui = std::this_thread::get_id();
    bool onUi = true;
    std::vector<std::string> found;
    int folders = 0, completions = 0;
    // Busy starts as true so that the check for false can pass only if OnComplete really ran.
    bool busyAtComplete = true, abortedAtComplete = false;
};

TEST_F(ThreadedSearch, LinkOutsideIsReportedOnTheUiThreadAndNotSent) {
    TempTree elsewhere;
    elsewhere.file("secret.txt");
    std::filesystem::create_symlink(elsewhere.path("secret.txt"), tree.path("leak.txt"));
    std::vector<std::string> outside;
    ff.OnLinkOutside = [&](TFindFile*, const std::string& path, const std::string&) {
        onUi = onUi && std::this_thread::get_id() == ui;
        outside.push_back(path);
    };
    ff.Execute();
    ASSERT_TRUE(PumpUntil([&] { return completions > 0; }));
    EXPECT_TRUE(onUi);
    EXPECT_EQ(outside, std::vector<std::string>{tree.path("leak.txt")});
    EXPECT_EQ(std::count(found.begin(), found.end(), tree.path("leak.txt")), 0);
    // The link adds nothing to the count: 30 numbered files and top.txt.
    EXPECT_EQ(found.size(), 31u);
}

TEST_F(ThreadedSearch, EventsRunOnTheUiThreadAndExecuteReturnsAtOnce) {
    ff.Execute();
    // The thread waits for its first event, which only this thread can run.
    EXPECT_TRUE(ff.Busy());
    EXPECT_NE(ff.SearchThread(), nullptr);
    // No folder event has run yet, although the search is under way: Execute did not call the
    // handler itself, and nothing has pumped events since.
    EXPECT_EQ(folders, 0);
    ASSERT_TRUE(PumpUntil([&] { return completions > 0; }));
    EXPECT_TRUE(onUi);
    EXPECT_EQ(found.size(), 31u);
    // The root counts as a folder too, next to d0, d1 and d2.
    EXPECT_EQ(folders, 4);
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(busyAtComplete);
    EXPECT_FALSE(abortedAtComplete);
    EXPECT_EQ(ff.SearchThread(), nullptr);

    // Same results as the unthreaded search, in the same order.
    std::vector<std::string> threaded = found;
    // The same component runs again with the same handlers, so the list must be emptied first.
    // Without a thread the results are complete when Execute returns, and no pumping is needed.
    found.clear();
    ff.Threaded = false;
    ff.Execute();
    EXPECT_EQ(found, threaded);
}

TEST_F(ThreadedSearch, AbortFromTheUiThreadWaitsUntilComplete) {
    ff.Execute();
    ASSERT_TRUE(ff.Busy());
    ff.Abort();
    EXPECT_FALSE(ff.Busy());
    // Nothing pumps events between Abort and this check, so the completion handler must have run
    // before Abort returned.
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(abortedAtComplete);
    EXPECT_LT(found.size(), 31u);
    // Nothing more arrives later.
    QCoreApplication::processEvents();
    EXPECT_EQ(completions, 1);
}

TEST_F(ThreadedSearch, AbortFromAnotherThreadReturnsOnceComplete) {
    // The first folder's event holds the search until the abort is asked for.
    ff.OnNewFolder = [](TFindFile* s, const std::string&, bool&) {
        // The limit keeps a lost abort from hanging the test: after ten seconds the handler gives
        // up and the checks below decide.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!s->Aborted() && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
    };
    ff.Execute();
    bool busyAfterAbort = true;
    std::thread other([&] {
        ff.Abort();
        busyAfterAbort = ff.Busy();
    });
    // This thread has to pump while the other one sits in Abort, since the completion it waits for
    // is raised here. Joining first would leave each thread waiting for the other.
    ASSERT_TRUE(PumpUntil([&] { return completions > 0; }));
    other.join();
    EXPECT_FALSE(busyAfterAbort);
    EXPECT_TRUE(abortedAtComplete);
    EXPECT_EQ(completions, 1);
    // The abort was already asked for when the first folder event returned, so not even one file
    // may be reported.
    EXPECT_TRUE(found.empty());
}

TEST_F(ThreadedSearch, AbortFromAHandlerDoesNotWaitForItself) {
    ff.OnFound = [this](TFindFile* s, const std::string&, platform::TSearchRec& rec) {
        found.push_back(rec.Name);
        // The search thread is waiting for this very handler to return, so an Abort that waited
        // for the end here would never come back.
        s->Abort();
    };
    ff.Execute();
    ASSERT_TRUE(PumpUntil([&] { return completions > 0; }));
    EXPECT_EQ(found.size(), 1u);
    EXPECT_TRUE(abortedAtComplete);
    EXPECT_FALSE(ff.Busy());
}

TEST_F(ThreadedSearch, ExceptionInAHandlerEndsTheSearchAsAborted) {
    ff.OnFound = [](TFindFile*, const std::string&, platform::TSearchRec&) {
        throw std::runtime_error("handler failed");
    };
    ff.Execute();
    // The exception must not come out of the event pump into the test; the search has to end with
    // its usual completion event.
    ASSERT_TRUE(PumpUntil([&] { return completions > 0; }));
    EXPECT_TRUE(abortedAtComplete);
    EXPECT_FALSE(ff.Busy());
}

TEST_F(ThreadedSearch, PriorityIsAppliedToTheRunningThread) {
    ff.SetThreadPriority(platform::tpLower);
    std::vector<platform::TThreadPriority> seen;
    ff.OnNewFolder = [&](TFindFile*, const std::string&, bool&) {
        // Each folder adds two entries, before and after the change. Only the first pair shows the
        // step from lower to highest, because later folders start at highest already.
        seen.push_back(ff.SearchThread()->Priority());
        ff.SetThreadPriority(platform::tpHighest);
        seen.push_back(ff.SearchThread()->Priority());
    };
    ff.Execute();
    ASSERT_TRUE(PumpUntil([&] { return completions > 0; }));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], platform::tpLower);
    EXPECT_EQ(seen[1], platform::tpHighest);
    EXPECT_EQ(ff.ThreadPriority(), platform::tpHighest);
}

TEST_F(ThreadedSearch, DestroyedWhileRunningStopsTheThreadAndRaisesNothing) {
    int events = 0;
    // Allocated separately from the fixture's component so that it can be deleted in the middle of
    // the test.
    auto* owned = new TFindFile;
    owned->SetLocation(tree.root());
    owned->Threaded = true;
    owned->OnFound = [&](TFindFile*, const std::string&, platform::TSearchRec&) { ++events; };
    owned->OnNewFolder = [&](TFindFile*, const std::string&, bool&) { ++events; };
    owned->OnComplete = [&](TFindFile*) { ++events; };
    owned->Execute();
    // Guards the premise of the test: the search is still running when the component is deleted.
    ASSERT_TRUE(owned->Busy());
    delete owned;
    EXPECT_EQ(events, 0);
    // A late end notification must find nothing to call.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(events, 0);
}

} // namespace

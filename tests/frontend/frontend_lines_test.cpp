// The pane-line hand-over of the front-end core: lines queued by a worker
// reach the owner thread in batches, a stream without a wake-up per line, a
// line after a quiet spell at once.

#include "frontend/FrontEndCore.h"
#include "frontend/HistoryLog.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

class Core final : public FrontEnd::TFrontEndCore {
public:
    Core(QObject* context, std::chrono::milliseconds batch, std::size_t paneLines = 10'000)
        : TFrontEndCore(context, Options(batch, paneLines)) {}
    std::vector<FrontEnd::TLineBatch> batches;
    bool direct[2] = {false, false};
    std::mutex writtenMutex;
    std::vector<std::string> written; // what WriteLine() took
    int flushes = 0;

    SyncEngine::TPassSettings ReadSettings() override { return {}; }
    void RunningChanged(bool) override {}
    void SearchDone(std::int32_t) override {}
    void PassThreadEnded(bool) override {}
    void ArmTimer(int) override {}
    void StopTimer() override {}
    void ShowError(const std::string&) override {}

protected:
    void ShowLines(const FrontEnd::TLineBatch& batch) override { batches.push_back(batch); }
    bool WritesDirectly(int pane) const override { return direct[pane - 1]; }
    void WriteLine(int, const std::string& text) override {
        std::lock_guard lock(writtenMutex);
        written.push_back(text);
    }
    void FlushLines() override { ++flushes; }

private:
    static FrontEnd::TCoreOptions Options(std::chrono::milliseconds batch, std::size_t paneLines) {
        FrontEnd::TCoreOptions o;
        o.LineBatch = batch;
        o.PaneLines = paneLines;
        o.Notifications = false;
        return o;
    }
};

// Runs add on a thread of its own, as the pass thread queues its lines.
template <class Fn> void FromWorker(Fn add) {
    std::thread(add).join();
}

void PumpFor(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents(); // whatever fell due by the end
}

bool PumpUntil(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace

// The first line goes at once; what follows while that batch is fresh waits
// for the batch time, however many lines come: no hand-over per line.
TEST(FrontEndLines, aStreamWaitsForTheBatchTimeAndGoesAsOneBatchInOrder) {
    QObject context;
    Core core(&context, std::chrono::hours(1));
    FromWorker([&] { core.AddMessage("first", 1); });
    ASSERT_TRUE(PumpUntil([&] { return core.batches.size() == 1; }));
    EXPECT_EQ(core.batches[0].Lines.size(), 1u);

    FromWorker([&] {
        for (int i = 0; i < 1000; ++i)
            core.AddMessage("line " + std::to_string(i), 1 + i % 2);
    });
    // Every call the worker posted is delivered by now.
    QCoreApplication::processEvents();
    EXPECT_EQ(core.batches.size(), 1u);
    EXPECT_EQ(core.QueuedLines(), 1000u);

    core.FlushMessages();
    ASSERT_EQ(core.batches.size(), 2u);
    const auto& lines = core.batches[1].Lines;
    ASSERT_EQ(lines.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(lines[std::size_t(i)].Text, "line " + std::to_string(i));
        EXPECT_EQ(lines[std::size_t(i)].Pane, 1 + i % 2);
    }
    EXPECT_EQ(core.QueuedLines(), 0u);
}

// With a short batch time the held lines come by themselves, and once a
// batch time has passed without lines the next one goes at once again.
TEST(FrontEndLines, heldLinesComeAfterTheBatchTimeAndALoneLineAfterAQuietSpellAtOnce) {
    QObject context;
    Core core(&context, 30ms);
    FromWorker([&] { core.AddMessage("a", 1); });
    ASSERT_TRUE(PumpUntil([&] { return core.batches.size() == 1; }));
    FromWorker([&] {
        core.AddMessage("b", 2);
        core.AddMessage("c", 1);
    });
    ASSERT_TRUE(PumpUntil([&] { return core.QueuedLines() == 0; }));
    ASSERT_EQ(core.batches.size(), 2u);
    EXPECT_EQ(core.batches[1].Lines.size(), 2u);

    PumpFor(100ms); // longer than the batch time: its timer has fired
    FromWorker([&] { core.AddMessage("lone", 1); });
    QCoreApplication::processEvents();
    ASSERT_EQ(core.batches.size(), 3u);
    EXPECT_EQ(core.batches[2].Lines[0].Text, "lone");
}

// Lines faster than the owner shows them: the display drops the oldest and
// says how many, but the history keeps every one, in order, and so does a
// pane written directly (standard output to a file).
TEST(FrontEndLines, theHistoryAndADirectPaneKeepEveryLineTheDisplayMayDrop) {
    QObject context;
    Core core(&context, std::chrono::hours(1), 50);
    testsupport::TempDir state;
    const std::string stateFile = state.path() + "/target.state";
    static_cast<SyncEngine::TFrontEnd&>(core).TargetChosen(stateFile);
    constexpr int kLines = 20'000;
    FromWorker([&] {
        for (int i = 0; i < kLines; ++i)
            core.AddMessage("changed : f" + std::to_string(i), 1);
    });
    core.FlushMessages();
    std::size_t shown = 0, dropped = 0;
    for (const auto& b : core.batches) {
        shown += b.Lines.size();
        dropped += b.Dropped[0];
    }
    EXPECT_EQ(shown + dropped, std::size_t(kLines));
    EXPECT_GT(dropped, 0u);

    const std::string log =
        FrontEnd::THistoryLog::Read(FrontEnd::THistoryLog::PathFor(stateFile));
    std::istringstream in(log);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        const std::string want = "changed : f" + std::to_string(n);
        ASSERT_GE(line.size(), want.size()) << line;
        ASSERT_EQ(line.substr(line.size() - want.size()), want);
        ++n;
    }
    EXPECT_EQ(n, kLines);

    core.direct[0] = true;
    core.batches.clear();
    FromWorker([&] {
        for (int i = 0; i < kLines; ++i)
            core.AddMessage("line " + std::to_string(i), 1);
    });
    ASSERT_TRUE(PumpUntil([&] { return core.flushes > 0; }));
    ASSERT_EQ(core.written.size(), std::size_t(kLines));
    for (int i = 0; i < kLines; ++i)
        ASSERT_EQ(core.written[std::size_t(i)], "line " + std::to_string(i));
    for (const auto& b : core.batches)
        EXPECT_TRUE(b.Lines.empty());
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#pragma once
// What the engine tests share: pumping the owner thread's event loop while
// waiting, and a front end that records what the engine asks of it.

#include "engine/SyncEngine.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace enginetest {

using namespace std::chrono_literals;

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Records what the engine asks of a front end; the timer is fired by hand.
struct Recorder : SyncEngine::TFrontEnd {
    SyncEngine::TPassSettings settings;
    mutable std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    std::vector<SyncEngine::TPassReport> reports;
    std::vector<std::string> errors;
    bool running = false;
    int armed = -1; // the timer's interval while armed
    int threadEnds = 0;
    std::function<void(const std::string&)> onLine; // pass thread or owner thread

    void AddMessage(const std::string& text, int pane) override {
        if (onLine)
            onLine(text);
        std::lock_guard lock(mutex);
        lines.emplace_back(pane, text);
    }
    SyncEngine::TPassSettings ReadSettings() override { return settings; }
    void RunningChanged(bool on) override { running = on; }
    void SearchDone(std::int32_t) override {}
    void PassThreadEnded(bool) override { ++threadEnds; }
    void ArmTimer(int ms) override { armed = ms; }
    void StopTimer() override { armed = -1; }
    void PassEnded(const SyncEngine::TPassReport& r) override { reports.push_back(r); }
    void ShowError(const std::string& m) override { errors.push_back(m); }

    std::vector<std::string> pane(int p) const {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [n, t] : lines)
            if (n == p)
                out.push_back(t);
        return out;
    }
    // Lines of a pane that begin with prefix.
    int count(const std::string& prefix, int p = 1) const {
        const auto all = pane(p);
        return int(std::count_if(all.begin(), all.end(),
                                 [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    void clear() {
        std::lock_guard lock(mutex);
        lines.clear();
    }
};

} // namespace enginetest

#pragma once
// TSyncHeadless: the front end without a window (wendlemoor-sync). Pane 1's
// lines go to standard output, pane 2's to standard error when asked for;
// the end of the run is an exit code. Qt Core only.

#include "engine/SyncEngine.h"
#include "frontend/FrontEndCore.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace SyncHeadless {

// Exit codes of wendlemoor-sync.
enum TExitCode {
    ecSent = 0,         // every queued file sent (start: ended by a signal)
    ecFailed = 1,       // some files not sent
    ecUsage = 2,        // usage or configuration error
    ecNoConnection = 3, // could not connect or log in
};

struct TOptions {
    std::string ConfigPath;
    std::string ConfigName;    // "": the first section of the file
    bool StopAfterPass = true; // startstop; false: start (passes until Terminate)
    bool Verbose = false;      // pane 2 to Err
    std::string NetrcPath;     // "": no .netrc
    // Bound on the secret store's answer; nobody may be there to unlock it.
    std::chrono::milliseconds SecretWait = std::chrono::seconds(30);
    bool ProgressLine = false; // Err is a terminal
    // Out goes to the journal (run by the unit): each line carries its
    // priority, "<6>" or "<3>", as the journal reads them.
    bool Journal = false;
    SyncEngine::TEngineOptions Engine;
    std::FILE* Out = stdout;
    std::FILE* Err = stderr;
};

// f is connected to the journal (the unit's standard output).
bool WritesToJournal(std::FILE* f);

class TSyncHeadless : public QObject, private FrontEnd::TFrontEndCore {
public:
    // Owner thread, which runs a Qt event loop. done gets the exit code,
    // once, from the event loop.
    TSyncHeadless(TOptions options, std::function<void(int exitCode)> done);
    ~TSyncHeadless() override;

    // Owner thread. Reads the configuration, asks the store for the
    // password, then switches synchronization on.
    void Start();
    // Owner thread. A termination signal: ends the pass under way (its
    // connection closed, what it did not send stays owed), then done.
    void Terminate();

    // Thread-safe, never waits for the output: the line is written from
    // the owner thread's event loop.
    using TFrontEndCore::AddMessage;

private:
    void ShowLines(const FrontEnd::TLineBatch& batch) override;
    bool WantsPane(int pane) const override { return pane == 1 || options_.Verbose; }
    // A file, a pipe or the journal keeps every line; a terminal may be shown fewer.
    bool WritesDirectly(int pane) const override { return !terminal_[pane == 1 ? 0 : 1]; }
    void WriteLine(int pane, const std::string& text) override;
    void FlushLines() override;
    SyncEngine::TPassSettings ReadSettings() override { return settings_; }
    void RunningChanged(bool running) override;
    void SearchDone(std::int32_t) override {}
    void PassThreadEnded(bool) override {}
    void ArmTimer(int ms) override;
    void StopTimer() override;
    void PassOver(const SyncEngine::TPassReport& report) override;
    bool OnePass() const override { return options_.StopAfterPass; }
    void ShowError(const std::string& message) override;
    void Progress(const SyncEngine::TProgress& progress) override;

    void PasswordAnswered(const TStoreAnswer& answer);
    void SwitchOn();
    void Error(const std::string& message); // to Err, at once
    // The reason of a failure, on Err even without --verbose; not twice
    // where Err and Out are the same file (a terminal), as Out said it.
    void Reason(const std::string& text);
    void Fail(const std::string& message, int code);
    void Finish(int code);
    void ClearProgress();

    TOptions options_;
    std::function<void(int)> done_;
    std::unique_ptr<SyncEngine::TSyncEngine> engine_;
    SyncEngine::TPassSettings settings_;
    std::string key_; // the section as the file spells it
    QTimer timer_;
    int code_ = ecSent;
    bool finished_ = false;
    bool progressShown_ = false;
    bool terminal_[2]; // Out, Err
};

} // namespace SyncHeadless

#pragma once
// The pass engine: switching synchronization on and off, one pass at a time
// on its own thread, and what happens after each pass. It knows no window:
// the window and the headless front end implement TFrontEnd, and tests drive
// it directly.
//
// Ownership: between passes the engine holds the pass state (SyncPass::
// TSyncPass), the search component and the FTP client. StartPass() moves them
// into the pass thread (TSearchThread); the owner thread gets them back only
// after that thread has ended. So no field of a pass is ever shared: the
// owner thread cannot reach it while a pass runs, and the pass thread hands
// out lines and counts by value.

#include "engine/SyncPass.h"
#include "engine/SyncPassThread.h"
#include "engine/SyncState.h"
#include "engine/SyncStateLock.h"
#include "engine/SyncText.h"
#include "engine/SyncTypes.h"
#include "ftp/FtpClient.h"
#include "platform/CancelToken.h"
#include "platform/TreeWatch.h"
#include "search/Exclusions.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace SyncEngine {

class TSyncEngine {
public:
    // Lives on the thread that makes it (the owner thread), which must run a
    // Qt event loop: the end of each pass is handed to it there.
    explicit TSyncEngine(TFrontEnd& frontEnd, TEngineOptions options = {});
    ~TSyncEngine(); // Shutdown()
    TSyncEngine(const TSyncEngine&) = delete;
    TSyncEngine& operator=(const TSyncEngine&) = delete;

    // Owner thread. Read when a pass starts.
    TEngineOptions Options;
    bool StopAfterPass = false; // switch off when the current pass ends

    // Owner thread.
    bool Running() const { return running_; }
    bool PassActive() const { return pass_ != nullptr; }
    // On: starts a pass (or notes one for when the running one ends).
    // Off: cancels the running pass at once and resets the reconnect wait.
    void ToggleRun();
    // Starts a pass now unless one runs (then right after it). A refused
    // local folder or mask switches synchronization off, says why in pane 1,
    // and is rethrown for the caller to show.
    void StartPass();
    void TimerFired();
    // Next pass is a first pass from today 00:00 (a configuration was
    // loaded); during a pass, from the end of that pass.
    void RestartChangeDetection();
    // Closing: refuses new passes and timer ticks, cancels, and waits for the
    // pass thread without running any event: the store under way may finish
    // within Options.ShutdownGrace and the connection end with QUIT, after
    // that it is cut. Idempotent.
    // False when what the passes learned could not be saved (said in pane 1).
    bool Shutdown();
    // The state between passes; nullptr while a pass holds it.
    SyncPass::TSyncPass* IdleState() { return state_.get(); }

    // Owner thread. The user trusts a refused certificate or host key for
    // the rest of this run; the next pass connects at once.
    void TrustPeer(const ftp::TPeerTrust& trust);

    // Thread-safe: cancels the running pass, if any: what it does stops at
    // once (abortTransfers false: a store under way may finish, no new one starts).
    void Cancel(bool abortTransfers = true);

private:
    void finishPass();
    void launch(const TPassSettings& settings, const SyncState::TTarget& target,
                TSearchThread::TStateSwitch stateSwitch, TSearchThread::TScope scope);
    void post(std::function<void()> call);
    // The watch: started with synchronization, its changes start early passes.
    // The waiter thread's loop: each change seen is posted to the owner thread.
    void waitForChanges(platform::TTreeWatch& watch);
    void watchChanged(bool saved);
    void earlyTimerFired();
    void startEarlyPass();
    void stopWatch();
    void sayTroubles(const platform::TTreeChanges& changes);
    void switchOff();
    // Refuses (throws) when another process synchronizes the target.
    void lockTarget(const SyncState::TTarget& target);
    void reclaim();

    TFrontEnd& frontEnd_;
    std::unique_ptr<SyncPass::TSyncPass> state_;
    std::unique_ptr<TSearchThread::TTools> tools_;
    std::unique_ptr<TSearchThread> pass_;
    QObject context_;    // pass ends are delivered through it; gone with the engine
    TPassSettings last_; // of the last full pass; early passes use them
    std::string onceCertificate_, onceHostKey_; // trusted for this run
    std::optional<SyncState::TTarget> lastTarget_;
    bool running_ = false;
    bool compared_ = false; // the run's comparing first pass has started
    bool shuttingDown_ = false;
    bool stateKept_ = true; // the save at Shutdown() worked, or nothing was to save
    bool startWhenPassEnds_ = false;
    bool resetFirstPassWhenPassEnds_ = false;
    bool resetWaitWhenPassEnds_ = false;

    SyncState::TStateStore store_;
    std::optional<SyncState::TTarget> stateTarget_; // whose state state_ is
    bool reloadState_ = true; // at the next pass: a configuration was loaded, or the start
    std::optional<SyncState::TTargetLock> lock_;
    std::optional<SyncState::TTarget> lockedTarget_;

    std::mutex cancelMutex_; // guards the two below against Cancel() from any thread
    std::shared_ptr<platform::TCancelToken> cancel_;
    std::vector<ftp::TFtpClient*> abortTargets_;

    std::unique_ptr<platform::TTreeWatch>
        watch_; // started and stopped while no pass runs, or by one
    std::string watchRoot_;
    FindFile::TExclusions watchExclusions_; // what the running watch leaves out
    std::thread watchWaiter_;               // posts each change seen to the owner thread
    std::atomic<bool> stopWaiter_{false};
    platform::TChangeGate gate_;
    QTimer earlyTimer_;
    bool pauseArmed_ = false; // the timer of the next full pass runs
    bool earlyWhenPassEnds_ = false;
    bool stopWatchWhenPassEnds_ = false;
};

} // namespace SyncEngine

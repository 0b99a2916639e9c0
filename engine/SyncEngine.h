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
#include "engine/SyncState.h"
#include "engine/SyncStateLock.h"
#include "ftp/FtpClient.h"
#include "platform/CancelToken.h"
#include "platform/TreeWatch.h"
#include "search/FindFile.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace SyncEngine {

// The fields a pass is run with, read once when it starts.
struct TPassSettings {
    std::string Host;
    std::string User;
    std::string Password;
    std::string LocalFolder;
    std::string RemoteFolder;
    std::string Mask;
    bool Watch = true;   // early passes on change notifications
    int Connections = 1; // 1 to 8, each taking the next file
    bool FollowLinksOutside = false;
    std::string TrustedCertificate; // a pinned certificate's SHA-256 fingerprint
    std::string TrustedHostKey;     // a pinned SSH host key, SHA256:...
};

inline constexpr int kMaxConnections = 8;

// Settings of the program rather than of a configuration. Tests shorten them.
struct TEngineOptions {
    int FtpTimeout = 15;     // seconds without progress
    double PauseScale = 1.0; // multiplies the pause between passes
    std::chrono::milliseconds RetryDelayMin{10'000};
    std::chrono::milliseconds RetryDelayMax{300'000};
    // Where the state of each target is kept; "" is $XDG_STATE_HOME/wendlemoor.
    std::string StateFolder;
    // Test seam: runs on the pass thread for each entry the search reports,
    // before it is decided on.
    std::function<void(const std::string& folder, const std::string& name)> EntryHook;
    // The tree watch, and the early pass: 100 ms after the last change seen,
    // at the latest 1 s after the first.
    platform::TTreeWatchOptions Watch;
    // Test seam: makes the watch in place of the system's.
    std::function<std::unique_ptr<platform::TTreeWatch>()> WatchFactory;
    std::chrono::milliseconds WatchQuiet{100};
    std::chrono::milliseconds WatchLongest{1000};
    // Closing lets a store under way finish this long, so the connection can
    // end with QUIT; past it the store is cut (and stays owed).
    std::chrono::milliseconds ShutdownGrace{2000};
};

enum class TPassEnd {
    peCompleted,  // searched; what was queued was tried
    peCancelled,  // Stop or close ended it
    peIncomplete, // nothing could be searched, or the search ended early: nothing committed
    peFailed,     // an error ended it: nothing committed
};

// How a pass ended, handed to the owner thread by value.
struct TPassReport {
    TPassEnd End = TPassEnd::peCompleted;
    std::int32_t FileCount = 0; // entries the search reported
    std::size_t Queued = 0;     // files queued for upload
    std::uint64_t Errors = 0;   // stores that failed
    bool ConnectFailed = false; // no connection or no login
    bool Waited = false;        // the wait before reconnecting held the upload back
    bool FolderMissing = false; // no local folder given, or none there: nothing searched
    int PauseMs = 0;            // before the next pass
    bool Early = false;         // searched only what the watch named
    bool StateUnread = false;   // the target's state could not be read: nothing searched
    ftp::TPeerTrust Trust;      // a server's certificate or host key refused
    std::string Reason;         // for peIncomplete and peFailed, as said in pane 1
};

// A store that has lasted more than a second, handed over a few times a second.
struct TProgress {
    std::string File;       // as pane 1 names it
    std::int64_t Sent = 0;  // bytes
    std::int64_t Total = 0; // bytes
    double BytesPerSecond = 0;
    bool Done = false; // the store has ended: whatever showed it goes
};

// "name 42% 1.5 MB/s 0:12 left", for a title or a progress line.
std::string DescribeProgress(const TProgress& p);

// What a front end does for the engine.
class TFrontEnd {
public:
    virtual ~TFrontEnd() = default;

    // Thread-safe, and must return at once: queue the line, show it later.
    // Pane 1: the engine's decisions; pane 2: the FTP dialogue and errors.
    virtual void AddMessage(const std::string& text, int pane) = 0;

    // Owner thread, from here on.
    virtual TPassSettings ReadSettings() = 0;
    virtual void RunningChanged(bool running) = 0;
    virtual void SearchDone(std::int32_t fileCount) = 0;
    // anotherPassFollows: switched on again meanwhile, the next pass starts now.
    virtual void PassThreadEnded(bool anotherPassFollows) = 0;
    virtual void ArmTimer(int ms) = 0;
    virtual void StopTimer() = 0;
    // After PassThreadEnded, before the next pass is scheduled.
    virtual void PassEnded(const TPassReport&) {}
    // An error of a pass started by the engine itself (after the previous
    // one ended): nobody's call is there to take the exception.
    virtual void ShowError(const std::string& message) = 0;
    virtual void Progress(const TProgress&) {}
    // Owner thread, as a pass is about to start. False holds it back while
    // the settings are incomplete (a password the secret store has not
    // answered yet); the front end then calls StartPass() once they are.
    virtual bool SettingsReady() { return true; }
};

// The password command's argument, and a password inside a URL, as asterisks.
// Nothing else is changed: a host named like the password stays readable.
std::string MaskPassword(const std::string& line);

// The pass thread: owns the pass state, the search and the FTP client while
// it runs. Its body searches, decides and uploads; FindFile1Found and
// FindFile1Complete are the search component's handlers, FtpClient1Display
// the client's.
class TSearchThread {
public:
    struct TTools {
        FindFile::TFindFile FindFile1;
        ftp::TFtpClient FtpClient1;
        std::vector<std::unique_ptr<ftp::TFtpClient>> MoreClients; // connections 2..N
        std::vector<ftp::TFtpClient*> Clients() {
            std::vector<ftp::TFtpClient*> all{&FtpClient1};
            for (auto& c : MoreClients)
                all.push_back(c.get());
            return all;
        }
    };

    // A full pass searches the local folder; an early one only the folders
    // the watch named (a new folder whole).
    struct TScope {
        bool Early = false;
        std::vector<std::string> Folders;
        std::vector<std::string> NewFolders;
        platform::TTreeWatch* StartWatch = nullptr; // (re)started before a full pass searches
    };

    // Runs a call on the owner thread later, without waiting.
    using TPost = std::function<void(std::function<void()>)>;

    // What the pass does with the stored state of its target before it
    // searches: nothing (the state in hand is the target's), or save the one
    // in hand for the previous target and load the target's.
    struct TStateSwitch {
        bool Load = false;
        std::optional<SyncState::TTarget> Previous; // saved first, if changed
    };

    TSearchThread(std::unique_ptr<SyncPass::TSyncPass> state, std::unique_ptr<TTools> tools,
                  TPassSettings settings, TEngineOptions options, TFrontEnd& frontEnd, TPost post,
                  SyncState::TStateStore& store, SyncState::TTarget target,
                  TStateSwitch stateSwitch, TScope scope);
    ~TSearchThread(); // joins

    // Owner thread. onEnd runs on the pass thread as its last act.
    void Start(std::function<void()> onEnd);
    // Thread-safe to Abort(), which is safe during their operations.
    std::vector<ftp::TFtpClient*> Clients() { return tools_->Clients(); }
    // Owner thread: waits for the body to return (it never waits for the
    // owner thread), then hands everything back.
    void Join();
    // Thread-safe: waits at most timeout for the body to end; true when it has.
    bool WaitEnd(std::chrono::milliseconds timeout);
    std::unique_ptr<SyncPass::TSyncPass> ReleaseState();  // after Join()
    std::unique_ptr<TTools> ReleaseTools();               // after Join()
    const TPassReport& Report() const { return report_; } // after Join()

private:
    void Execute(); // pass thread
    void search();
    void completePass();
    void switchState();
    void saveState(const SyncState::TTarget& target);
    void FindFile1Found(FindFile::TFindFile* Sender, const std::string& Folder,
                        platform::TSearchRec& FileInfo);
    void FindFile1FolderError(FindFile::TFindFile* Sender, const std::string& Folder, int Error);
    void FindFile1Complete(FindFile::TFindFile* Sender);
    void FtpClient1Display(ftp::TFtpClient* Sender, const std::string& Msg);
    void storeBoundary(const SyncPass::TSendEntry* entry);
    void storeProgress(std::int64_t sent, std::int64_t total);
    std::string relativeForLine(const std::string& folder) const;

    // The store under way, for progress (pass thread).
    std::string storeName_;
    std::chrono::steady_clock::time_point storeStarted_{}, lastProgress_{};
    bool progressShown_ = false;

    std::unique_ptr<SyncPass::TSyncPass> state_;
    std::unique_ptr<TTools> tools_;
    const TPassSettings settings_;
    const TEngineOptions options_;
    TFrontEnd& frontEnd_;
    const TPost post_;
    SyncState::TStateStore& store_;
    const SyncState::TTarget target_;
    const TStateSwitch stateSwitch_;
    const TScope scope_;
    bool searchAborted_ = false;
    platform::TFileTime resumedFrom_ = 0; // the stored state's last pass, when one was loaded
    TPassReport report_;
    std::thread thread_;
    std::mutex endMutex_;
    std::condition_variable endSeen_;
    bool ended_ = false;
};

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
    void Shutdown();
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
    void watchChanged();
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
    bool shuttingDown_ = false;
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
    std::thread watchWaiter_; // posts each change seen to the owner thread
    std::atomic<bool> stopWaiter_{false};
    platform::TChangeGate gate_;
    QTimer earlyTimer_;
    bool pauseArmed_ = false; // the timer of the next full pass runs
    bool earlyWhenPassEnds_ = false;
    bool stopWatchWhenPassEnds_ = false;
};

} // namespace SyncEngine

#include "engine/SyncEngine.h"

#include "platform/HandOver.h"
#include "platform/FileIdentity.h"
#include "platform/Paths.h"
#include "search/Filters.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace SyncEngine {

namespace {

// "abc" searches abc.*, "" every name: the mask as the search applies it.
std::string SearchMask(const std::string& mask) {
    return platform::ExtractFileName(FindFile::BuildTargetList("/", mask).front());
}

} // namespace

TSyncEngine::TSyncEngine(TFrontEnd& frontEnd, TEngineOptions options)
    : Options(options), frontEnd_(frontEnd), state_(std::make_unique<SyncPass::TSyncPass>()),
      tools_(std::make_unique<TSearchThread::TTools>()),
      store_(options.StateFolder.empty() ? SyncState::TStateStore::DefaultFolder()
                                         : options.StateFolder) {
    state_->ResetFirstPass();
    earlyTimer_.setSingleShot(true);
    QObject::connect(&earlyTimer_, &QTimer::timeout, &context_, [this] {
        try {
            earlyTimerFired();
        } catch (const std::exception& e) {
            frontEnd_.ShowError(e.what());
        }
    });
    platform::TChangeGate::Options gate;
    gate.Quiet = options.WatchQuiet;
    gate.Longest = options.WatchLongest;
    gate_ = platform::TChangeGate(gate);
}

TSyncEngine::~TSyncEngine() {
    Shutdown();
}

void TSyncEngine::Cancel(bool abortTransfers) {
    std::lock_guard lock(cancelMutex_);
    if (cancel_)
        cancel_->Cancel();
    if (abortTransfers)
        for (ftp::TFtpClient* c : abortTargets_)
            c->Abort();
}

void TSyncEngine::ToggleRun() {
    // A click that reaches a closing window starts nothing.
    if (shuttingDown_)
        return;
    const bool wasOn = running_;
    running_ = !wasOn;
    if (wasOn) {
        startWhenPassEnds_ = false;
        frontEnd_.StopTimer();
        Cancel();
        if (state_)
            state_->ResetReconnectWait();
        else
            resetWaitWhenPassEnds_ = true;
        // Off: the connection held for the next pass goes (a running pass quits its own).
        if (tools_)
            tools_->FtpClient1.Release();
        // Off: another copy may take the target now.
        lock_.reset();
        lockedTarget_.reset();
        pauseArmed_ = false;
        earlyWhenPassEnds_ = false;
        if (!pass_)
            stopWatch(); // else when the pass ends: it may be starting the watch
        frontEnd_.RunningChanged(false);
        return;
    }
    frontEnd_.RunningChanged(true);
    // A timer left armed by the last on-period would start an early extra pass.
    frontEnd_.StopTimer();
    if (state_)
        state_->ResetReconnectWait();
    else
        resetWaitWhenPassEnds_ = true;
    StartPass();
}

void TSyncEngine::switchOff() {
    if (running_)
        ToggleRun();
}

void TSyncEngine::TimerFired() {
    pauseArmed_ = false;
    if (!running_ || shuttingDown_)
        return;
    StartPass();
}

void TSyncEngine::RestartChangeDetection() {
    // The next pass takes the target's stored state, or starts from today 00:00.
    reloadState_ = true;
    if (pass_) {
        resetFirstPassWhenPassEnds_ = true;
        return;
    }
    state_->ResetFirstPass();
}

void TSyncEngine::TrustPeer(const ftp::TPeerTrust& trust) {
    if (trust.Kind == ftp::TPeerTrust::tkCertificate)
        onceCertificate_ = trust.Fingerprint;
    else if (trust.Kind == ftp::TPeerTrust::tkHostKeyUnknown)
        onceHostKey_ = trust.HostKeyFingerprint;
    else
        return; // a changed key is never accepted by a click
    if (state_)
        state_->ResetReconnectWait();
    else
        resetWaitWhenPassEnds_ = true;
    // Waiting for the timer would only delay what the user just allowed.
    if (running_ && !pass_ && pauseArmed_) {
        frontEnd_.StopTimer();
        pauseArmed_ = false;
        StartPass();
    }
}

void TSyncEngine::lockTarget(const SyncState::TTarget& target) {
    if (lockedTarget_ && *lockedTarget_ == target)
        return;
    lock_.reset();
    lockedTarget_.reset();
    SyncState::TTargetLock::AcquireResult got =
        SyncState::TTargetLock::Acquire(store_.Folder(), target);
    switch (got.Status) {
    case SyncState::TTargetLock::AcquireResult::EStatus::Acquired:
        lock_ = std::move(got.Lock);
        break;
    case SyncState::TTargetLock::AcquireResult::EStatus::Held: {
        const std::string message =
            target.LocalFolder + " to " + target.Host + target.RemoteFolder +
            " is already synchronized by another copy of the program" +
            (got.HolderPid > 0 ? " (process " + std::to_string(got.HolderPid) + ")" : "");
        switchOff();
        frontEnd_.AddMessage("Synchronization switched off: " + message, 1);
        throw std::runtime_error(message);
    }
    case SyncState::TTargetLock::AcquireResult::EStatus::Refused:
        // A place others may change, or a link planted at the lock: nothing
        // of this target is written until the user has looked.
        switchOff();
        frontEnd_.AddMessage("Synchronization switched off: " + got.Error, 1);
        throw std::runtime_error(got.Error);
    case SyncState::TTargetLock::AcquireResult::EStatus::Failed:
        // Without its lock file the target is still served; said once.
        frontEnd_.AddMessage(got.Error + "; a second copy could synchronize the same target", 1);
        break;
    }
    lockedTarget_ = target;
}

void TSyncEngine::StartPass() {
    if (shuttingDown_ || !running_)
        return;
    // Never two passes at once: they would share the state, the search and the client.
    if (pass_) {
        startWhenPassEnds_ = true;
        return;
    }
    if (!frontEnd_.SettingsReady())
        return;
    TPassSettings s = frontEnd_.ReadSettings();
    // The folder as the file system spells it: typed in another letter case
    // (Windows takes any) it names the same files, so the state's paths and
    // the target stay the same.
    if (!s.LocalFolder.empty()) {
        const std::string full = platform::ExpandFileName(s.LocalFolder);
        if (std::string spelled = platform::SpellingOnDisk(full); spelled != full)
            s.LocalFolder = std::move(spelled);
    }
    auto& find = tools_->FindFile1;
    try {
        // Before the target is named after the fields: no file, no line.
        SyncPass::CheckHostField(s.Host);
        s.RemoteFolder = SyncPass::NormalRemoteFolder(s.RemoteFolder);
        find.SetLocation(s.LocalFolder);
        find.SetFilename(s.Mask);
    } catch (const std::exception& e) {
        switchOff();
        frontEnd_.AddMessage("Synchronization switched off: " + OneLine(e.what()), 1);
        throw;
    }
    // One root, whatever the name holds (";" included).
    const std::string treeRoot = platform::IncludeTrailingPathDelimiter(
        platform::ExpandFileName(s.LocalFolder.empty() ? "." : s.LocalFolder));
    const std::vector<std::string> targets{treeRoot + SearchMask(s.Mask)};
    find.SetIncludeFiles(&targets);
    // Early passes search folders deep in the tree: links and exclusions are
    // judged from the local folder all the same. Bad patterns were said when
    // the section was read.
    find.TreeRoot = treeRoot;
    find.Exclusions = FindFile::TExclusions::Make(s.DotFiles, s.Exclude);

    const SyncState::TTarget target =
        SyncState::TTarget::FromFields(s.Host, s.User, s.LocalFolder, s.RemoteFolder);
    lockTarget(target);
    store_.TakeOver(target);
    frontEnd_.TargetChosen(store_.FilePath(target));
    TSearchThread::TStateSwitch stateSwitch;
    if (reloadState_ || !stateTarget_ || !(*stateTarget_ == target)) {
        stateSwitch.Load = true;
        stateSwitch.Previous = stateTarget_;
    }
    reloadState_ = false;
    stateTarget_ = target;

    if (s.Host != last_.Host || s.User != last_.User || s.Password != last_.Password)
        state_->ResetReconnectWait();
    if (s.Host != last_.Host) {
        onceCertificate_.clear(); // trusted for that server only
        onceHostKey_.clear();
    }
    s.Connections = std::clamp(s.Connections, 1, kMaxConnections);
    last_ = s;
    lastTarget_ = target;

    // The watch follows the full passes: started with the first, re-armed
    // when its root went and came back, gone when switched off.
    TSearchThread::TScope scope;
    if (s.Watch && !StopAfterPass) {
        const std::string root = platform::ExpandFileName(s.LocalFolder);
        if (!watch_) {
            watch_ = Options.WatchFactory ? Options.WatchFactory()
                                          : platform::NewTreeWatch(Options.Watch);
            stopWaiter_ = false;
            watchWaiter_ = std::thread([this, w = watch_.get()] { waitForChanges(*w); });
        }
        // The watch leaves out what the search leaves out.
        if (root != watchRoot_ || !watch_->Active() || find.Exclusions != watchExclusions_) {
            watch_->SetSkip([rule = find.Exclusions](std::string_view relative, bool folder) {
                return rule.Excludes(relative, folder);
            });
            scope.StartWatch = watch_.get();
            watchRoot_ = root;
            watchExclusions_ = find.Exclusions;
        }
        // The full pass sees everything the watch gathered so far.
        sayTroubles(watch_->TakeChanges());
    } else if (watch_) {
        stopWatch();
    }
    // wendlemoor-sync compare: the run's first full pass compares.
    scope.Compare = Options.CompareFirstPass && !compared_;
    compared_ = true;
    gate_.Reset();
    earlyTimer_.stop();
    launch(s, target, std::move(stateSwitch), std::move(scope));
}

void TSyncEngine::launch(const TPassSettings& s, const SyncState::TTarget& target,
                         TSearchThread::TStateSwitch stateSwitch, TSearchThread::TScope scope) {
    auto& tools = *tools_;
    tools.MoreClients.resize(std::size_t(s.Connections - 1));
    for (auto& c : tools.MoreClients)
        if (!c)
            c = std::make_unique<ftp::TFtpClient>();
    auto cancel = std::make_shared<platform::TCancelToken>();
    for (ftp::TFtpClient* c : tools.Clients()) {
        c->HostName = s.Host;
        c->UserName = s.User;
        c->PassWord = s.Password;
        c->Timeout = Options.FtpTimeout;
        c->Port = "ftp";
        c->Binary = true;
        c->ShareMode = ftp::ftpShareExclusive;
        c->Options = ftp::ftpAcceptLF;
        c->ConnectionType = ftp::ftpDirect;
        c->CancelToken = cancel;
        c->TrustedCertificate = onceCertificate_.empty() ? s.TrustedCertificate : onceCertificate_;
        c->TrustedHostKey = onceHostKey_.empty() ? s.TrustedHostKey : onceHostKey_;
        c->KeepAliveEvery = Options.KeepAliveEvery;
        c->HoldFor = Options.HoldFor;
    }
    tools.FindFile1.CancelToken = cancel;
    tools.FindFile1.FollowLinksOutside = s.FollowLinksOutside;
    // Held for the next pass unless this is the last one.
    state_->HoldConnection = running_ && !StopAfterPass;
    state_->PassesFollow = !StopAfterPass;
    state_->UploadOptions.SavedLooks = watch_ ? watch_->SavedLooks() : nullptr;
    state_->RetryDelayMin = Options.RetryDelayMin;
    state_->RetryDelayMax = Options.RetryDelayMax;
    state_->FrontEndAsksTrust = Options.FrontEndAsksTrust;

    pass_ = std::make_unique<TSearchThread>(
        std::move(state_), std::move(tools_), s, Options, frontEnd_,
        [this](std::function<void()> call) { post(call); }, store_, target, std::move(stateSwitch),
        std::move(scope));
    {
        std::lock_guard lock(cancelMutex_);
        cancel_ = std::move(cancel);
        abortTargets_ = pass_->Clients();
    }
    // The end is handed to the owner thread; dropped if the engine is gone.
    pass_->Start([this] { post([this] { finishPass(); }); });
}

void TSyncEngine::sayTroubles(const platform::TTreeChanges& changes) {
    for (const auto& t : changes.Troubles)
        frontEnd_.AddMessage(t.Text + "; timed passes go on for what the watch cannot see", 1);
}

void TSyncEngine::waitForChanges(platform::TTreeWatch& w) {
    using Clock = platform::TTreeWatch::Clock;
    while (!stopWaiter_) {
        auto r = w.WaitForChange(Clock::now() + std::chrono::hours(1), &stopWaiter_);
        if (r == platform::TWaitResult::Cancelled)
            return;
        if (r != platform::TWaitResult::Changed)
            continue;
        post([this, saved = w.TakeSaves()] { watchChanged(saved); });
        // A burst of events is one hand-over, not thousands; a save done
        // within it is handed over at once.
        const auto until = Clock::now() + std::chrono::milliseconds(10);
        bool more = false;
        while ((r = w.WaitForChange(until, &stopWaiter_)) == platform::TWaitResult::Changed) {
            if (w.TakeSaves()) {
                post([this] { watchChanged(true); });
                more = false;
            } else {
                more = true;
            }
        }
        if (r == platform::TWaitResult::Cancelled)
            return;
        if (more)
            post([this] { watchChanged(false); });
    }
}

void TSyncEngine::watchChanged(bool saved) {
    if (!running_ || shuttingDown_ || !watch_)
        return;
    gate_.Note(saved);
    const auto wait = gate_.FireTime() - platform::TChangeGate::Clock::now();
    if (wait <= wait.zero()) {
        earlyTimer_.stop();
        try {
            earlyTimerFired();
        } catch (const std::exception& e) {
            frontEnd_.ShowError(e.what());
        }
        return;
    }
    earlyTimer_.start(int(std::max<std::int64_t>(
        1, std::chrono::ceil<std::chrono::milliseconds>(wait).count())));
}

void TSyncEngine::earlyTimerFired() {
    if (!running_ || shuttingDown_ || !watch_)
        return;
    if (pass_) {
        earlyWhenPassEnds_ = true;
        return;
    }
    startEarlyPass();
}

void TSyncEngine::startEarlyPass() {
    // Only in the pause after a full pass: the first pass decides alone.
    if (!pauseArmed_ || !state_ || state_->FirstSearch)
        return;
    // Held (a question open to the user): the pass that follows the answer
    // is a full one and finds these changes.
    if (!frontEnd_.SettingsReady())
        return;
    gate_.Reset();
    platform::TTreeChanges changes = watch_->TakeChanges();
    sayTroubles(changes);
    if (changes.Overflow) {
        // Lost events: only a full pass can tell.
        frontEnd_.StopTimer();
        pauseArmed_ = false;
        StartPass();
        return;
    }
    if (changes.Folders.empty() && changes.NewFolders.empty())
        return;
    TSearchThread::TScope scope;
    scope.Early = true;
    scope.Folders = std::move(changes.Folders);
    scope.NewFolders = std::move(changes.NewFolders);
    launch(last_, *lastTarget_, {}, std::move(scope));
}

void TSyncEngine::stopWatch() {
    if (!watch_)
        return;
    stopWaiter_ = true;
    watch_->Wake();
    if (watchWaiter_.joinable())
        watchWaiter_.join();
    watch_->Stop();
    watch_.reset();
    watchRoot_.clear();
    watchExclusions_ = {};
    earlyTimer_.stop();
    gate_.Reset();
}

void TSyncEngine::post(std::function<void()> call) {
    // Queued on the owner thread in order; dropped with context_. Through
    // PostCall, so that ThreadSanitizer sees the hand-over Qt's queue makes.
    platform::PostCall(&context_, [call = std::move(call)] { call(); });
}

void TSyncEngine::reclaim() {
    pass_->Join();
    {
        std::lock_guard lock(cancelMutex_);
        cancel_.reset();
        abortTargets_.clear();
    }
    state_ = pass_->ReleaseState();
    tools_ = pass_->ReleaseTools();
    if (resetFirstPassWhenPassEnds_) {
        resetFirstPassWhenPassEnds_ = false;
        state_->ResetFirstPass();
    }
    if (resetWaitWhenPassEnds_) {
        resetWaitWhenPassEnds_ = false;
        state_->ResetReconnectWait();
    }
}

void TSyncEngine::finishPass() {
    if (!pass_)
        return; // taken back by Shutdown()
    reclaim();
    const TPassReport report = pass_->Report();
    pass_.reset();
    if (report.StateUnread)
        reloadState_ = true;
    try {
        frontEnd_.PassThreadEnded(!shuttingDown_ && running_ && startWhenPassEnds_);
        frontEnd_.PassEnded(report);
        if (shuttingDown_ || !running_) {
            // Switched off while the pass ran: what it held for the next goes too.
            tools_->FtpClient1.Release();
            startWhenPassEnds_ = false;
            earlyWhenPassEnds_ = false;
            if (!running_)
                stopWatch();
            return;
        }
        if (startWhenPassEnds_) {
            startWhenPassEnds_ = false;
            pauseArmed_ = false;
            StartPass();
            return;
        }
        if (report.Early) {
            // The full pass's timer still runs; more changes may be waiting.
            if (earlyWhenPassEnds_ || gate_.Due()) {
                earlyWhenPassEnds_ = false;
                startEarlyPass();
            }
            return;
        }
        // Every way out of a pass arms the next one or switches off.
        if (StopAfterPass) {
            switchOff();
        } else {
            frontEnd_.ArmTimer(report.PauseMs);
            pauseArmed_ = true;
            if (earlyWhenPassEnds_ || gate_.Due()) {
                earlyWhenPassEnds_ = false;
                startEarlyPass();
            }
        }
    } catch (const std::exception& e) {
        frontEnd_.ShowError(e.what());
    }
}

bool TSyncEngine::Shutdown() {
    if (shuttingDown_)
        return stateKept_;
    shuttingDown_ = true;
    running_ = false;
    startWhenPassEnds_ = false;
    frontEnd_.StopTimer();
    Cancel(false);
    if (pass_) {
        if (!pass_->WaitEnd(Options.ShutdownGrace))
            Cancel(true);
        reclaim();
        pass_.reset();
    }
    stopWatch();
    if (tools_)
        tools_->FtpClient1.Release();
    // A clean exit keeps what the last passes learned.
    if (state_ && state_->StateChanged && stateTarget_ && !Options.DryRun) {
        const SyncState::SaveResult saved = SaveState(store_, *stateTarget_, *state_);
        if (!saved.Ok) {
            stateKept_ = false;
            frontEnd_.AddMessage(saved.Message + "; the next start sends again what this run "
                                                 "sent since its last save",
                                 1);
        }
    }
    lock_.reset();
    lockedTarget_.reset();
    return stateKept_;
}

} // namespace SyncEngine

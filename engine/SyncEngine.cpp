#include "engine/SyncEngine.h"

#include "platform/DateTime.h"
#include "platform/Paths.h"
#include "search/Filters.h"

#include <QMetaObject>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <utility>

namespace SyncEngine {

namespace {

std::string FormatLocalTime(platform::TFileTime utc) {
    const std::time_t t = static_cast<std::time_t>(utc / 1'000'000'000);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

bool StartsWithNoCase(const std::string& s, std::size_t at, const char* word) {
    for (std::size_t i = 0; word[i] != '\0'; ++i) {
        if (at + i >= s.size())
            return false;
        const char c = s[at + i];
        const char lc = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        if (lc != word[i])
            return false;
    }
    return true;
}

// "abc" searches abc.*, "" every name: the mask as the search applies it.
std::string SearchMask(const std::string& mask) {
    return platform::ExtractFileName(FindFile::BuildTargetList("/", mask).front());
}

// An error text that may hold the search component's "\n\r" on one pane line.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::string out;
    for (char c : text)
        if (!(c == ' ' && !out.empty() && out.back() == ' '))
            out += c;
    return out;
}

// Moved out and back: a copy of a million paths would cost more than the write.
SyncState::SaveResult SaveState(SyncState::TStateStore& store, const SyncState::TTarget& target,
                                SyncPass::TSyncPass& pass) {
    SyncState::TState stored;
    stored.KnownFiles = std::move(pass.KnownFiles);
    stored.PendingFiles = std::move(pass.PendingFiles);
    stored.LastPassStart = pass.PassStart;
    SyncState::SaveResult saved = store.Save(target, stored);
    pass.KnownFiles = std::move(stored.KnownFiles);
    pass.PendingFiles = std::move(stored.PendingFiles);
    if (saved.Ok)
        pass.StateChanged = false;
    return saved;
}

// The pause before the next pass, as the options scale it.
int ScaledPauseMs(const SyncPass::TSyncPass& pass, double scale) {
    return int(std::clamp(std::round(pass.PauseMs() * scale), 0.0, double(INT_MAX)));
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string MaskPassword(const std::string& line) {
    std::string out = line;
    std::size_t at = out.rfind("> ", 0) == 0 ? 2 : 0;
    if (StartsWithNoCase(out, at, "pass") && (out.size() == at + 4 || out[at + 4] == ' '))
        return out.substr(0, at) + "PASS ****";
    // scheme://user:secret@host
    for (std::size_t pos = out.find("://"); pos != std::string::npos;
         pos = out.find("://", pos + 3)) {
        const std::size_t start = pos + 3;
        const std::size_t end = out.find_first_of("/ \t", start);
        const std::size_t atSign = out.rfind('@', end == std::string::npos ? out.size() : end);
        if (atSign == std::string::npos || atSign < start)
            continue;
        const std::size_t colon = out.find(':', start);
        if (colon != std::string::npos && colon < atSign)
            out.replace(colon + 1, atSign - colon - 1, "****");
    }
    return out;
}

std::string DescribeProgress(const TProgress& p) {
    char buf[128];
    const int percent = p.Total > 0 ? int(p.Sent * 100 / p.Total) : 100;
    double rate = p.BytesPerSecond;
    const char* unit = "B/s";
    for (const char* u : {"KB/s", "MB/s", "GB/s"}) {
        if (rate < 1000)
            break;
        rate /= 1000;
        unit = u;
    }
    std::string text = p.File + " " + std::to_string(percent) + "% ";
    std::snprintf(buf, sizeof buf, rate < 10 ? "%.1f %s" : "%.0f %s", rate, unit);
    text += buf;
    if (p.BytesPerSecond > 0 && p.Total >= p.Sent) {
        const auto left = std::int64_t(double(p.Total - p.Sent) / p.BytesPerSecond + 0.5);
        if (left >= 3600)
            std::snprintf(buf, sizeof buf, " %lld:%02lld:%02lld left", (long long)(left / 3600),
                          (long long)(left / 60 % 60), (long long)(left % 60));
        else
            std::snprintf(buf, sizeof buf, " %lld:%02lld left", (long long)(left / 60),
                          (long long)(left % 60));
        text += buf;
    }
    return text;
}

// --- TSearchThread ------------------------------------------------------------

TSearchThread::TSearchThread(std::unique_ptr<SyncPass::TSyncPass> state,
                             std::unique_ptr<TTools> tools, TPassSettings settings,
                             TEngineOptions options, TFrontEnd& frontEnd, TPost post,
                             SyncState::TStateStore& store, SyncState::TTarget target,
                             TStateSwitch stateSwitch, TScope scope)
    : state_(std::move(state)), tools_(std::move(tools)), settings_(std::move(settings)),
      options_(std::move(options)), frontEnd_(frontEnd), post_(std::move(post)), store_(store),
      target_(std::move(target)), stateSwitch_(std::move(stateSwitch)), scope_(std::move(scope)) {
    auto& find = tools_->FindFile1;
    find.Threaded = false;
    find.OnFound = [this](FindFile::TFindFile* sender, const std::string& folder,
                          platform::TSearchRec& info) { FindFile1Found(sender, folder, info); };
    find.OnFolderError = [this](FindFile::TFindFile* sender, const std::string& folder, int error) {
        FindFile1FolderError(sender, folder, error);
    };
    find.OnComplete = [this](FindFile::TFindFile* sender) { FindFile1Complete(sender); };
    find.OnLinkOutside = [this](FindFile::TFindFile*, const std::string& path,
                                const std::string& target) {
        const std::string folder = platform::ExtractFilePath(path);
        frontEnd_.AddMessage(
            "link leads outside the local folder, not sent : " + state_->RelativeFolder(folder) +
                platform::ExtractFileName(path) + " -> " + target,
            1);
    };
    const auto clients = tools_->Clients();
    for (std::size_t k = 0; k < clients.size(); ++k) {
        // With several connections each line says whose it is.
        const std::string tag = clients.size() > 1 ? "[" + std::to_string(k + 1) + "] " : "";
        clients[k]->OnDisplay = [this, tag](ftp::TFtpClient* sender, const std::string& msg) {
            FtpClient1Display(sender, tag + msg);
        };
    }
    tools_->FtpClient1.OnProgress = [this](std::int64_t sent, std::int64_t total) {
        storeProgress(sent, total);
    };
    state_->OnStore = [this](const SyncPass::TSendEntry* entry) { storeBoundary(entry); };
}

TSearchThread::~TSearchThread() {
    Join();
}

void TSearchThread::Start(std::function<void()> onEnd) {
    thread_ = std::thread([this, onEnd = std::move(onEnd)] {
        Execute();
        {
            std::lock_guard lock(endMutex_);
            ended_ = true;
        }
        endSeen_.notify_all();
        onEnd();
    });
}

bool TSearchThread::WaitEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(endMutex_);
    return endSeen_.wait_for(lock, timeout, [this] { return ended_; });
}

void TSearchThread::Join() {
    if (thread_.joinable())
        thread_.join();
}

std::unique_ptr<SyncPass::TSyncPass> TSearchThread::ReleaseState() {
    state_->OnStore = nullptr;
    return std::move(state_);
}

std::unique_ptr<TSearchThread::TTools> TSearchThread::ReleaseTools() {
    // The handlers point at this object, which is about to go.
    tools_->FindFile1.OnFound = nullptr;
    tools_->FindFile1.OnFolderError = nullptr;
    tools_->FindFile1.OnComplete = nullptr;
    tools_->FindFile1.OnLinkOutside = nullptr;
    for (ftp::TFtpClient* c : tools_->Clients())
        c->OnDisplay = nullptr;
    tools_->FtpClient1.OnProgress = nullptr;
    return std::move(tools_);
}

void TSearchThread::saveState(const SyncState::TTarget& target) {
    const SyncState::SaveResult saved = SaveState(store_, target, *state_);
    if (!saved.Ok) // said on every pass until it works: StateChanged stays set
        frontEnd_.AddMessage(saved.Message + "; synchronization goes on", 1);
}

void TSearchThread::switchState() {
    if (!stateSwitch_.Load)
        return;
    if (stateSwitch_.Previous && state_->StateChanged)
        saveState(*stateSwitch_.Previous);
    const bool sameTarget = stateSwitch_.Previous && *stateSwitch_.Previous == target_;
    SyncState::LoadResult loaded = store_.Load(target_);
    auto startAfresh = [this] {
        state_->KnownFiles.clear();
        state_->PendingFiles.clear();
        state_->RefusedFiles.clear();
        state_->ResetFirstPass();
        state_->StateChanged = false;
    };
    switch (loaded.Status) {
    case SyncState::LoadResult::EStatus::Loaded:
        state_->KnownFiles = std::move(loaded.State.KnownFiles);
        state_->PendingFiles = std::move(loaded.State.PendingFiles);
        state_->RefusedFiles.clear();
        // Everything since that pass, and everything it did not know, is sent.
        state_->PassStart = loaded.State.LastPassStart;
        state_->FirstSearch = false;
        state_->StateChanged = false;
        resumedFrom_ = loaded.State.LastPassStart;
        break;
    case SyncState::LoadResult::EStatus::Absent:
        // The first use of a target; the same target keeps what it has.
        if (!sameTarget)
            startAfresh();
        break;
    case SyncState::LoadResult::EStatus::Bad:
        frontEnd_.AddMessage(loaded.Reason, 1);
        startAfresh();
        break;
    case SyncState::LoadResult::EStatus::Unreadable:
        // The file may hold a good state: nothing is searched or saved over
        // it, and the next pass reads it again. What this run already knows
        // of the same target stays.
        if (!sameTarget)
            startAfresh();
        report_.StateUnread = true;
        report_.End = TPassEnd::peIncomplete;
        report_.Reason = loaded.Reason + "; nothing searched, the next pass reads it again";
        break;
    }
}

void TSearchThread::Execute() {
    try {
        switchState();
        if (report_.StateUnread) {
            frontEnd_.AddMessage(report_.Reason, 1);
            report_.PauseMs = ScaledPauseMs(*state_, options_.PauseScale);
            return;
        }
        if (scope_.StartWatch && IsDirectory(platform::ExpandFileName(settings_.LocalFolder)))
            scope_.StartWatch->Start(platform::ExpandFileName(settings_.LocalFolder));
        state_->BeginPass(settings_.LocalFolder, settings_.RemoteFolder, platform::FileTimeNow(),
                          settings_.Host + '\n' + settings_.User);
        report_.Early = scope_.Early;
        if (scope_.Early)
            frontEnd_.AddMessage(
                "Changes seen, searching " +
                    std::to_string(scope_.Folders.size() + scope_.NewFolders.size()) +
                    " folders early",
                1);
        else if (resumedFrom_ != 0)
            frontEnd_.AddMessage("First search since " + FormatLocalTime(resumedFrom_), 1);
        else if (state_->FirstSearch)
            frontEnd_.AddMessage("First search, searching all modified files today", 1);
        if (settings_.LocalFolder.empty()) {
            report_.End = TPassEnd::peIncomplete;
            report_.Reason = "No local folder given, nothing searched";
        } else if (!IsDirectory(platform::ExpandFileName(settings_.LocalFolder))) {
            report_.End = TPassEnd::peIncomplete;
            report_.Reason = "Local folder not found, nothing searched : " + settings_.LocalFolder;
        }
        if (report_.End == TPassEnd::peIncomplete) {
            report_.FolderMissing = true;
            frontEnd_.AddMessage(report_.Reason, 1);
            // Not a first pass seen through: when the folder comes back its
            // files must not all look new.
            state_->PassAborted();
            report_.PauseMs = ScaledPauseMs(*state_, options_.PauseScale);
            return;
        }
        search();
        completePass();
    } catch (const std::exception& e) {
        report_.End = TPassEnd::peFailed;
        report_.Reason = std::string("Pass failed: ") + e.what();
    } catch (...) {
        report_.End = TPassEnd::peFailed;
        report_.Reason = "Pass failed";
    }
    if (report_.End == TPassEnd::peFailed) {
        // Whatever it saw is seen again by the next pass.
        state_->PassAborted();
        frontEnd_.AddMessage(report_.Reason + ", nothing of it kept; the next pass tries again", 1);
    }
}

void TSearchThread::FindFile1Found(FindFile::TFindFile*, const std::string& Folder,
                                   platform::TSearchRec& FileInfo) {
    if (options_.EntryHook)
        options_.EntryHook(Folder, FileInfo.Name);
    // Stopped: the search ends at its next step; this entry is not counted.
    if (platform::IsCancelled(tools_->FtpClient1.CancelToken))
        return;
    for (const auto& line : state_->EntryFound(Folder, FileInfo))
        frontEnd_.AddMessage(line, 1);
}

std::string TSearchThread::relativeForLine(const std::string& folder) const {
    const std::string rel = state_->RelativeFolder(folder);
    return rel.empty() ? folder : rel;
}

void TSearchThread::FindFile1FolderError(FindFile::TFindFile*, const std::string& Folder,
                                         int Error) {
    const std::string what =
        Error == ENAMETOOLONG ? "its path is longer than the system allows" : std::strerror(Error);
    frontEnd_.AddMessage("Folder not searched (" + what + ") : " + relativeForLine(Folder), 1);
}

void TSearchThread::search() {
    auto& find = tools_->FindFile1;
    if (!scope_.Early) {
        find.Execute();
        return;
    }
    // The folders the watch named, each alone; then each new folder whole.
    const std::string mask = platform::ExtractFileName(find.IncludeFiles().front());
    auto targets = [&mask](const std::vector<std::string>& folders) {
        std::vector<std::string> out;
        for (const auto& f : folders)
            out.push_back(platform::IncludeTrailingPathDelimiter(f) + mask);
        return out;
    };
    const std::vector<std::string> full = find.IncludeFiles();
    const std::vector<std::string> changed = targets(scope_.Folders);
    const std::vector<std::string> fresh = targets(scope_.NewFolders);
    if (!changed.empty()) {
        find.Subfolders = false;
        find.SetIncludeFiles(&changed);
        find.Execute();
        find.Subfolders = true;
    }
    if (!fresh.empty() && !searchAborted_) {
        find.SetIncludeFiles(&fresh);
        find.Execute();
    }
    find.SetIncludeFiles(&full);
}

void TSearchThread::FindFile1Complete(FindFile::TFindFile* Sender) {
    searchAborted_ = searchAborted_ || Sender->Aborted();
}

void TSearchThread::completePass() {
    if (!scope_.Early) {
        // An early pass leaves the count and the pause to the full passes.
        report_.FileCount = state_->FileCount;
        report_.PauseMs = ScaledPauseMs(*state_, options_.PauseScale);
        post_([fe = &frontEnd_, count = state_->FileCount] { fe->SearchDone(count); });
    }

    const platform::TCancelRef& cancel = tools_->FtpClient1.CancelToken;
    if (platform::IsCancelled(cancel)) {
        // "Stop" after the last entry but before completion still uploads nothing.
        state_->PassAborted();
        report_.End = TPassEnd::peCancelled;
        return;
    }
    if (searchAborted_) {
        state_->PassAborted();
        report_.End = TPassEnd::peIncomplete;
        report_.Reason = "The search ended early, nothing sent; the next pass searches again";
        frontEnd_.AddMessage(report_.Reason, 1);
        return;
    }
    // Only a full pass has seen everything it could forget.
    if (!scope_.Early)
        state_->SearchCompleted();
    report_.Queued = state_->SendList.size();
    report_.Errors = state_->Upload(
        tools_->Clients(),
        [this](const std::string& text, int pane) { frontEnd_.AddMessage(text, pane); },
        platform::FileTimeNow());
    report_.ConnectFailed = report_.Queued > 0 && !state_->LastUploadConnected();
    for (ftp::TFtpClient* c : tools_->Clients()) {
        if (c->PeerTrust().Kind == ftp::TPeerTrust::tkNone)
            continue;
        // Nothing was sent: say what to trust, and leave the asking to the front end.
        report_.Trust = c->PeerTrust();
        frontEnd_.AddMessage(ftp::PeerTrustAdvice(report_.Trust), 1);
        break;
    }
    report_.Waited = state_->LastUploadWaited();
    state_->PassCompleted();
    // What an unsaved early pass sent is only sent again after a crash: the
    // stored state still holds the files' older times.
    const auto now = std::chrono::steady_clock::now();
    if (state_->StateChanged && (!scope_.Early || now >= state_->NextEarlySave)) {
        saveState(target_);
        const auto took = std::chrono::steady_clock::now() - now;
        state_->NextEarlySave = std::chrono::steady_clock::now() + 10 * took;
    }
    if (platform::IsCancelled(cancel))
        report_.End = TPassEnd::peCancelled;
}

void TSearchThread::storeBoundary(const SyncPass::TSendEntry* entry) {
    if (entry) {
        storeName_ = entry->RelativeName.empty() ? entry->HostFileName : entry->RelativeName;
        storeStarted_ = std::chrono::steady_clock::now();
        progressShown_ = false;
        return;
    }
    if (progressShown_) {
        TProgress done;
        done.File = storeName_;
        done.Done = true;
        post_([fe = &frontEnd_, done] { fe->Progress(done); });
    }
    progressShown_ = false;
}

void TSearchThread::storeProgress(std::int64_t sent, std::int64_t total) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    // Short stores show nothing; long ones a few times a second.
    if (now - storeStarted_ < seconds(1) ||
        (progressShown_ && now - lastProgress_ < milliseconds(250)))
        return;
    lastProgress_ = now;
    progressShown_ = true;
    TProgress p;
    p.File = storeName_;
    p.Sent = sent;
    p.Total = total;
    p.BytesPerSecond = double(sent) / duration<double>(now - storeStarted_).count();
    post_([fe = &frontEnd_, p] { fe->Progress(p); });
}

void TSearchThread::FtpClient1Display(ftp::TFtpClient*, const std::string& Msg) {
    frontEnd_.AddMessage(MaskPassword(Msg), 2);
}

// --- TSyncEngine --------------------------------------------------------------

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
    const std::vector<std::string> targets{
        platform::IncludeTrailingPathDelimiter(
            platform::ExpandFileName(s.LocalFolder.empty() ? "." : s.LocalFolder)) +
        SearchMask(s.Mask)};
    find.SetIncludeFiles(&targets);

    const SyncState::TTarget target =
        SyncState::TTarget::FromFields(s.Host, s.User, s.LocalFolder, s.RemoteFolder);
    lockTarget(target);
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
            watchWaiter_ = std::thread([this, w = watch_.get()] {
                while (!stopWaiter_) {
                    const auto r = w->WaitForChange(
                        platform::TTreeWatch::Clock::now() + std::chrono::hours(1), &stopWaiter_);
                    if (r == platform::TWaitResult::Cancelled)
                        break;
                    if (r == platform::TWaitResult::Changed) {
                        post([this] { watchChanged(); });
                        // A burst of events is one hand-over, not thousands.
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                }
            });
        }
        if (root != watchRoot_ || !watch_->Active()) {
            scope.StartWatch = watch_.get();
            watchRoot_ = root;
        }
        // The full pass sees everything the watch gathered so far.
        sayTroubles(watch_->TakeChanges());
    } else if (watch_) {
        stopWatch();
    }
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
    }
    tools.FindFile1.CancelToken = cancel;
    tools.FindFile1.FollowLinksOutside = s.FollowLinksOutside;
    state_->RetryDelayMin = Options.RetryDelayMin;
    state_->RetryDelayMax = Options.RetryDelayMax;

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

void TSyncEngine::watchChanged() {
    if (!running_ || shuttingDown_ || !watch_)
        return;
    gate_.Note();
    const auto wait = gate_.FireTime() - platform::TChangeGate::Clock::now();
    earlyTimer_.start(int(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())));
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
    earlyTimer_.stop();
    gate_.Reset();
}

void TSyncEngine::post(std::function<void()> call) {
    // Queued on the owner thread in order; dropped with context_.
    QMetaObject::invokeMethod(
        &context_, [call = std::move(call)] { call(); }, Qt::QueuedConnection);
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

void TSyncEngine::Shutdown() {
    if (shuttingDown_)
        return;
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
    // A clean exit keeps what the last passes learned.
    if (state_ && state_->StateChanged && stateTarget_)
        SaveState(store_, *stateTarget_, *state_);
    lock_.reset();
    lockedTarget_.reset();
}

} // namespace SyncEngine

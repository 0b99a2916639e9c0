#include "engine/SyncPassThread.h"

#include "engine/RemoteTree.h"
#include "engine/SyncText.h"
#include "platform/DateTime.h"
#include "platform/DirSearch.h"
#include "platform/FileIdentity.h"
#include "platform/Paths.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>
#include <unordered_set>
#include <utility>

namespace SyncEngine {

namespace {

// The pause before the next pass, as the options scale it.
int ScaledPauseMs(const SyncPass::TSyncPass& pass, double scale) {
    // Clamped while still a double, because converting a double outside the range of int is
    // undefined. A pause of 1500 with scale 0.5 gives 750, a negative product gives 0, and one
    // that is too large gives INT_MAX.
    return int(std::clamp(std::round(pass.PauseMs() * scale), 0.0, double(INT_MAX)));
}

bool IsDirectory(const std::string& path) {
    return platform::IsFolder(path);
}

constexpr const char* kCompareLine = "Comparing with the server's files: a file it lacks, "
                                     "holds in another size or holds older is to be sent";
constexpr const char* kFirstCompareLine =
    "First search, comparing with the server's files (FirstPass=compare): a file it lacks, "
    "holds in another size or holds older is to be sent";

// "2 h ahead of", "5 h 30 min behind"
std::string ZoneWords(std::int64_t offset) {
    const std::int64_t m = std::llabs(offset) / 60;
    std::string out = std::to_string(m / 60) + " h";
    if (m % 60 != 0)
        out += " " + std::to_string(m % 60) + " min";
    return out + (offset > 0 ? " ahead of" : " behind");
}

} // namespace

unsigned DefaultListingThreads() {
    // hardware_concurrency may return 0 when the count is unknown, and 0 - 1 would wrap to a huge
    // unsigned number, hence the test below. 0 or 1 cores give 0 threads, 2 give 1, and 4 or more
    // give 3.
    const unsigned cores = std::thread::hardware_concurrency();
    return std::min(cores > 1 ? cores - 1 : 0u, 3u);
}

SyncState::SaveResult SaveState(SyncState::TStateStore& store, const SyncState::TTarget& target,
                                SyncPass::TSyncPass& pass) {
    SyncState::TState stored;
    stored.KnownFiles = std::move(pass.KnownFiles);
    stored.PendingFiles = std::move(pass.PendingFiles);
    stored.RefusedFiles = std::move(pass.RefusedFiles);
    stored.Resumable = pass.ResumableCopy();
    stored.SentFiles = std::move(pass.SentFiles);
    stored.LastPassStart = pass.PassStart;
    SyncState::SaveResult saved = store.Save(target, stored);
    pass.KnownFiles = std::move(stored.KnownFiles);
    pass.PendingFiles = std::move(stored.PendingFiles);
    pass.RefusedFiles = std::move(stored.RefusedFiles);
    pass.SentFiles = std::move(stored.SentFiles);
    if (saved.Ok) {
        pass.StateChanged = false;
        // The next save writes what changes from here.
        pass.KnownFiles.ChangesSaved();
        pass.SentFiles.ChangesSaved();
    }
    return saved;
}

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
    find.ReadAheadThreads = options_.ListingThreads;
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
        clients[k]->OnDisplay = [this, tag, k](ftp::TFtpClient*, const std::string& msg) {
            // A store that tries a known cause again shows its dialogue only
            // when it says something new.
            const std::string line = MaskPassword(tag + msg);
            if (!state_ || !state_->HoldDialogue(k, line))
                frontEnd_.AddMessage(line, 2);
        };
    }
    stores_.resize(clients.size());
    for (std::size_t k = 0; k < clients.size(); ++k)
        clients[k]->OnProgress = [this, k](std::int64_t sent, std::int64_t total) {
            storeProgress(k, sent, total);
        };
    state_->OnStore = [this](std::size_t k, const SyncPass::TSendEntry* entry) {
        storeBoundary(k, entry);
    };
    state_->OnResumePoint = [this] { saveBeforeStore(); };
}

// Destroying a std::thread that is still joinable would end the program, and the running pass uses
// the members of this object.
TSearchThread::~TSearchThread() {
    Join();
}

// The end is announced before onEnd is called, so a successful WaitEnd does not mean that onEnd
// has returned; only Join assures that. onEnd runs on the pass thread and so must not call Join,
// which would make the thread wait for itself.
void TSearchThread::Start(std::function<void()> onEnd) {
    thread_ = std::thread([this, onEnd = std::move(onEnd)] {
        Execute();
        {
            // Set under the mutex that WaitEnd holds while it tests the flag; otherwise the
            // notification could fall between its test and its wait and be lost.
            std::lock_guard lock(endMutex_);
            ended_ = true;
        }
        endSeen_.notify_all();
        onEnd();
    });
}

// True once the pass has ended, also when it ended before the call; false when the timeout runs
// out first or the thread was not started. It does not join the thread.
bool TSearchThread::WaitEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(endMutex_);
    return endSeen_.wait_for(lock, timeout, [this] { return ended_; });
}

// Does nothing before Start or after an earlier Join, so the destructor can call it in either
// case.
void TSearchThread::Join() {
    if (thread_.joinable())
        thread_.join();
}

// Call after Join: state_ is null afterwards, and Execute and the search callbacks use it without
// a test.
std::unique_ptr<SyncPass::TSyncPass> TSearchThread::ReleaseState() {
    state_->OnStore = nullptr;
    return std::move(state_);
}

// Call after Join: the pass uses the tools until its end, and tools_ is null afterwards.
std::unique_ptr<TSearchThread::TTools> TSearchThread::ReleaseTools() {
    // The handlers point at this object, which is about to go.
    tools_->FindFile1.OnFound = nullptr;
    tools_->FindFile1.OnFolderError = nullptr;
    tools_->FindFile1.OnComplete = nullptr;
    tools_->FindFile1.OnLinkOutside = nullptr;
    for (ftp::TFtpClient* c : tools_->Clients()) {
        c->OnDisplay = nullptr;
        c->OnProgress = nullptr;
    }
    return std::move(tools_);
}

// The target is a parameter because switchState saves under the previous target, while
// completePass saves under the current one.
void TSearchThread::saveState(const SyncState::TTarget& target) {
    const SyncState::SaveResult saved = SaveState(store_, target, *state_);
    // Tried again by every pass until it works (StateChanged stays set), and
    // said once while it fails the same way.
    if (saved.Ok)
        state_->SaveTrouble.Clear();
    else if (const TCause cause{saved.Message + "; synchronization goes on", "state not saved"};
             state_->SaveTrouble.Note(cause, platform::FileTimeNow()))
        frontEnd_.AddMessage(cause.Text, 1);
}

void TSearchThread::saveBeforeStore() {
    // As a kill during the upload would leave it: the pass not completed (its
    // boundary the previous one), every queued file still owed.
    SyncPass::TSyncPass& pass = *state_;
    SyncState::TState stored;
    stored.KnownFiles = std::move(pass.KnownFiles);
    stored.PendingFiles = pass.PendingFiles;
    for (const auto& e : pass.SendList)
        stored.PendingFiles.insert(e.LocalFileName);
    stored.RefusedFiles = pass.RefusedFiles;
    stored.Resumable = pass.ResumableCopy();
    // A first pass's boundary is midnight: after a kill the files it had not
    // judged yet are judged by the same rule again.
    stored.LastPassStart = pass.PreviousPassStart;
    stored.SentFiles = std::move(pass.SentFiles); // not touched while files are stored
    const SyncState::SaveResult saved = store_.Save(target_, stored);
    pass.KnownFiles = std::move(stored.KnownFiles);
    pass.SentFiles = std::move(stored.SentFiles);
    if (!saved.Ok)
        frontEnd_.AddMessage(saved.Message + "; synchronization goes on", 1);
}

void TSearchThread::switchState() {
    if (!stateSwitch_.Load)
        return;
    if (stateSwitch_.Previous && state_->StateChanged)
        saveState(*stateSwitch_.Previous);
    const bool sameTarget = stateSwitch_.Previous && *stateSwitch_.Previous == target_;
    // What another target's stores met says nothing of this one's.
    if (!sameTarget)
        state_->StoreTroubles.clear();
    SyncState::LoadResult loaded = store_.Load(target_);
    auto startAfresh = [this] {
        state_->KnownFiles.clear();
        state_->PendingFiles.clear();
        state_->RefusedFiles.clear();
        state_->Resumable.clear();
        state_->SentFiles.clear();
        state_->ResetFirstPass();
        state_->StateChanged = false;
    };
    switch (loaded.Status) {
    case SyncState::LoadResult::EStatus::Loaded:
        if (!loaded.Warning.empty())
            frontEnd_.AddMessage(loaded.Warning, 1);
        state_->KnownFiles = std::move(loaded.State.KnownFiles);
        state_->PendingFiles = std::move(loaded.State.PendingFiles);
        state_->RefusedFiles = std::move(loaded.State.RefusedFiles);
        state_->Resumable = std::move(loaded.State.Resumable);
        state_->SentFiles = std::move(loaded.State.SentFiles);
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
        // Switching KeepRemoteChanges off is a reason to send what it held back.
        state_->BeginPass(settings_.LocalFolder, settings_.RemoteFolder, platform::FileTimeNow(),
                          settings_.Host + '\n' + settings_.User +
                              (settings_.KeepRemoteChanges ? "\nkeep" : ""));
        state_->DeleteRemote = settings_.DeleteRemote;
        state_->KeepRemoteChanges = settings_.KeepRemoteChanges;
        state_->UploadOptions.FollowLinksOutside = settings_.FollowLinksOutside;
        state_->UploadOptions.TempUpload = settings_.TempUpload;
        state_->UploadOptions.CreateFolders = settings_.CreateFolders;
        state_->UploadOptions.VerifyHash = settings_.Verify == TVerify::vfHash;
        state_->UploadOptions.Quiet = options_.UploadQuiet;
        state_->UploadOptions.PreserveTimes = settings_.PreserveTimes;
        state_->FirstRule = settings_.FirstPass == TFirstPass::fpAll ? SyncPass::TFirstRule::frAll
                            : settings_.FirstPass == TFirstPass::fpCompare
                                ? SyncPass::TFirstRule::frCompare
                                : SyncPass::TFirstRule::frToday;
        state_->RemoteTree.reset();
        state_->CompareTimes = false;
        const bool firstWithoutState = !scope_.Early && resumedFrom_ == 0 && state_->FirstSearch;
        const bool compare =
            !scope_.Early &&
            (scope_.Compare || (firstWithoutState && settings_.FirstPass == TFirstPass::fpCompare));
        report_.Early = scope_.Early;
        if (settings_.LocalFolder.empty()) {
            report_.End = TPassEnd::peIncomplete;
            report_.Reason = "No local folder given, nothing searched";
        } else if (!IsDirectory(platform::ExpandFileName(settings_.LocalFolder))) {
            report_.End = TPassEnd::peIncomplete;
            report_.Reason = "Local folder not found, nothing searched : " + settings_.LocalFolder;
        }
        if (report_.End == TPassEnd::peIncomplete) {
            report_.FolderMissing = true;
            sayPassTrouble({report_.Reason, "local folder not found", TNeed::ndFolder});
            // Not a first pass seen through: when the folder comes back its
            // files must not all look new.
            state_->PassAborted();
            report_.PauseMs = ScaledPauseMs(*state_, options_.PauseScale);
            return;
        }
        // Said by passes that search: one that cannot would say it every second.
        if (scope_.Early)
            frontEnd_.AddMessage("Changes seen, searching " +
                                     Folders(scope_.Folders.size() + scope_.NewFolders.size()) +
                                     " early",
                                 1);
        else if (scope_.Compare)
            frontEnd_.AddMessage(
                std::string(kCompareLine) +
                    (resumedFrom_ != 0 ? ", as is one changed since " + FormatLocalTime(resumedFrom_)
                                       : std::string()),
                1);
        else if (resumedFrom_ != 0)
            frontEnd_.AddMessage("First search since " + FormatLocalTime(resumedFrom_), 1);
        else if (firstWithoutState && settings_.FirstPass == TFirstPass::fpAll)
            frontEnd_.AddMessage("First search, sending every file (FirstPass=all)", 1);
        else if (firstWithoutState && settings_.FirstPass == TFirstPass::fpCompare)
            frontEnd_.AddMessage(kFirstCompareLine, 1);
        else if (state_->FirstSearch) {
            frontEnd_.AddMessage("First search, searching all modified files today", 1);
            frontEnd_.AddMessage("Older files are not sent now: FirstPass=all in the configuration "
                                 "section sends every file at the first pass, FirstPass=compare "
                                 "what the server lacks or holds in another size",
                                 1);
        }
        if (compare && !listServer()) {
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
        sayPassTrouble(
            {report_.Reason + ", nothing of it kept; the next pass tries again", "pass failed"});
    }
}

// The report gets the cause every time, while CauseSaid is set only when this pass also put it on
// screen, so the receiver of the report can tell a new trouble from a lasting one.
void TSearchThread::sayPassTrouble(const TCause& cause) {
    // Said once while it lasts: a pass every second would repeat it for ever.
    if (state_->PassTrouble.Note(cause, platform::FileTimeNow())) {
        frontEnd_.AddMessage(cause.Text, 1);
        report_.CauseSaid = true;
    }
    report_.Cause = cause.Text;
    report_.Need = cause.Need;
}

void TSearchThread::sayPending() {
    // A few are named; more are summed up, or a long wait repeats hundreds
    // of lines at every attempt.
    constexpr std::size_t kNamed = 3;
    // Three names give three lines; four give one line with the count and the first name. An empty
    // list says nothing, and front() is reached only with at least four names.
    if (pending_.size() <= kNamed) {
        for (const auto& name : pending_)
            frontEnd_.AddMessage(SyncPass::kPendingLine + name, 1);
    } else {
        frontEnd_.AddMessage(
            std::to_string(pending_.size()) +
                " files owed by earlier passes, sent again, first : " + pending_.front(),
            1);
    }
}

bool TSearchThread::listServer() {
    ftp::TFtpClient& c = tools_->FtpClient1;
    std::string remote = settings_.RemoteFolder;
    if (remote.empty() || remote.back() != '/')
        remote += '/';
    frontEnd_.AddMessage("Listing the server's files under " + remote, 1);
    TRemoteTree tree;
    if (!c.Connect()) {
        tree.Failure = c.ErrorMessage();
    } else {
        tree = ListRemoteTree(c, remote, options_.RemoteLimits, !options_.DryRun);
        c.Quit();
        if (c.Connected())
            c.Abort();
    }
    if (!tree.Failure.empty()) {
        report_.End =
            platform::IsCancelled(c.CancelToken) ? TPassEnd::peCancelled : TPassEnd::peIncomplete;
        report_.ConnectFailed = !c.Connected() && tree.Folders == 0;
        report_.Reason = "The server's files could not be listed (" +
                         SyncPass::EscapeControlCharacters(tree.Failure) +
                         "), nothing sent; the next pass tries again";
        sayPassTrouble({report_.Reason, "server not listed"});
        return false;
    }
    if (tree.Refused != 0)
        frontEnd_.AddMessage("The server listed " + std::to_string(tree.Refused) +
                                 (tree.Refused == 1 ? " name" : " names") +
                                 " that no file can have (a \"/\" in it, a control "
                                 "character, or too long), left out",
                             1);
    frontEnd_.AddMessage("The server holds " + std::to_string(tree.Files.size()) + " files in " +
                             std::to_string(tree.Folders) + " folders under " + remote,
                         1);
    if (tree.ZoneOffset != 0)
        frontEnd_.AddMessage("The server lists its times " + ZoneWords(tree.ZoneOffset) +
                                 " UTC; compared as corrected",
                             1);
    if (!tree.Files.empty() && !tree.Timed)
        frontEnd_.AddMessage("The server gives no times to the second: its files are compared "
                             "by size only",
                             1);
    state_->CompareTimes = settings_.PreserveTimes && tree.CanSetTimes;
    state_->TimeSlack = tree.Slack;
    state_->RemoteTree = std::move(tree.Files);
    return true;
}

void TSearchThread::FindFile1Found(FindFile::TFindFile*, const std::string& Folder,
                                   platform::TSearchRec& FileInfo) {
    // The hook runs before the cancel test, so a stop it causes already applies to this entry.
    if (options_.EntryHook)
        options_.EntryHook(Folder, FileInfo.Name);
    // Stopped: the search ends at its next step; this entry is not counted.
    if (platform::IsCancelled(tools_->FtpClient1.CancelToken))
        return;
    // Searching backwards from position 0 matches the prefix only at the start of the line. The
    // prefix is cut off here and put back by sayPending, so pending_ holds bare names that can be
    // counted.
    for (auto& line : state_->EntryFound(Folder, FileInfo)) {
        // Owed files are said with the upload that tries them (sayPending).
        if (line.rfind(SyncPass::kPendingLine, 0) == 0)
            pending_.push_back(line.substr(std::string_view(SyncPass::kPendingLine).size()));
        else
            frontEnd_.AddMessage(line, 1);
    }
}

// The searched folder itself has an empty relative path; its full path is shown instead, so that
// the line names something.
std::string TSearchThread::relativeForLine(const std::string& folder) const {
    const std::string rel = state_->RelativeFolder(folder);
    return rel.empty() ? folder : rel;
}

// Does not set searchAborted_: a folder that cannot be read does not by itself keep completePass
// from sending what was found elsewhere.
void TSearchThread::FindFile1FolderError(FindFile::TFindFile*, const std::string& Folder,
                                         int Error) {
    state_->FolderNotSearched(Folder);
    const std::string what =
        Error == ENAMETOOLONG ? "its path is longer than the system allows" : std::strerror(Error);
    frontEnd_.AddMessage("Folder not searched (" + what + ") : " + relativeForLine(Folder), 1);
}

// An early pass borrows the search component with other folders and must hand it back as it was,
// since a full pass relies on its include list and on Subfolders being set.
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
    // A copy, because SetIncludeFiles below replaces the list that has to be restored at the end.
    const std::vector<std::string> full = find.IncludeFiles();
    const std::vector<std::string> changed = targets(scope_.Folders);
    const std::vector<std::string> fresh = targets(scope_.NewFolders);
    if (!changed.empty()) {
        // A changed folder is searched without its subfolders; the setting is back on before the
        // new folders, which are searched to their full depth.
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
    // Stays set once it is set: an early pass can run two searches, and one that ended early is
    // enough to keep the pass from sending.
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
        sayPassTrouble({report_.Reason, "search ended early"});
        return;
    }
    state_->PassTrouble.Clear();
    // Only a full pass has seen everything it could forget.
    if (!scope_.Early)
        state_->SearchCompleted();
    report_.Queued = state_->SendList.size();
    report_.Withheld = state_->WithheldCount;
    const bool compared = state_->RemoteTree.has_value();
    state_->RemoteTree.reset();
    if (options_.DryRun) {
        // Said, not done: nothing is sent, and nothing of the pass is kept.
        for (const auto& e : state_->SendList)
            frontEnd_.AddMessage("would send : " +
                                     SyncPass::EscapeControlCharacters(
                                         e.RelativeName.empty() ? e.HostFileName : e.RelativeName),
                                 1);
        frontEnd_.AddMessage("Dry run: " + std::to_string(report_.Queued) +
                                 " files would be sent, nothing was sent",
                             1);
        if (!scope_.Early && state_->DeleteRemote)
            if (const std::size_t n = deleteGone(true))
                frontEnd_.AddMessage("Dry run: " + Files(n) +
                                         " would be deleted on the server, nothing was",
                                     1);
        state_->PassAborted();
        state_->StateChanged = false; // and never saved: the next real pass decides as if none ran
        return;
    }
    const platform::TFileTime uploadAt = platform::FileTimeNow();
    const bool held = state_->WaitHoldsBack(uploadAt);
    if (!held && report_.Queued > 0) {
        // What a lasting cause holds back is not tried now: not checked on
        // the server, not said again.
        if (state_->WaitingForCauses(uploadAt).size() < state_->SendList.size())
            state_->HoldRemoteChanges(tools_->FtpClient1, say());
        report_.Queued = state_->SendList.size();
    }
    report_.Pending = pending_.size();
    if (!held && report_.Queued > 0) {
        const std::unordered_set<std::string> waiting = state_->WaitingForCauses(uploadAt);
        std::erase_if(pending_, [&](const std::string& name) { return waiting.count(name) != 0; });
        sayPending();
        if (waiting.size() < state_->SendList.size())
            post_([fe = &frontEnd_] { fe->UploadStarting(); });
    }
    SyncEngine::TCauseMemory& trouble = state_->ConnectTrouble;
    const TCause before = trouble.Cause();
    const int countBefore = trouble.Count();
    // A server found to take no commands sent ahead is spoken to in step
    // from the first command.
    const bool inStep = store_.OneCommandAtATime(target_);
    for (ftp::TFtpClient* c : tools_->Clients())
        c->OneCommandAtATime = inStep;
    // The steps after the upload take its connection over instead of logging
    // in again; the last pass ends it after them.
    const bool holdAfter = state_->HoldConnection;
    const bool workAfter = state_->KeepRemoteChanges || (!scope_.Early && state_->DeleteRemote);
    state_->HoldConnection = holdAfter || workAfter;
    report_.Errors = state_->Upload(
        tools_->Clients(),
        [this](const std::string& text, int pane) {
            if (pane == 1)
                report_.Result = text; // the last one ends the upload
            frontEnd_.AddMessage(text, pane);
        },
        uploadAt);
    const auto clients = tools_->Clients();
    if (!inStep && std::any_of(clients.begin(), clients.end(),
                               [](ftp::TFtpClient* c) { return c->SendsOneAtATime(); }))
        store_.RememberOneCommandAtATime(target_);
    // Held back by the causes of its stores, it did not try to connect.
    report_.ConnectFailed = report_.Queued > 0 && !state_->LastUploadConnected() &&
                            !state_->LastUploadHeldByCauses();
    report_.Waited = state_->LastUploadWaited();
    if (report_.Queued > 0)
        state_->RecordSent(tools_->FtpClient1, say());
    // Deletions wait, as stores do, while a failed connection's wait lasts.
    if (!scope_.Early && !report_.Waited && !report_.ConnectFailed &&
        !state_->WaitHoldsBack(platform::FileTimeNow()) && !platform::IsCancelled(cancel)) {
        const std::size_t n = deleteGone(compared);
        if (compared && n > 0)
            frontEnd_.AddMessage(Files(n) +
                                     " would be deleted on the server; compare deletes "
                                     "nothing, the next pass does",
                                 1);
    }
    state_->HoldConnection = holdAfter;
    if (workAfter && !holdAfter)
        tools_->FtpClient1.Release();
    const auto& counts = state_->LastUploadCounts();
    report_.Sent = counts.Sent;
    report_.Owed = counts.Owed;
    report_.Refused = counts.Refused;
    if (report_.ConnectFailed && !report_.Waited)
        report_.Failure = tools_->FtpClient1.Failure();
    for (ftp::TFtpClient* c : tools_->Clients()) {
        if (c->PeerTrust().Kind == ftp::TPeerTrust::tkNone)
            continue;
        // Nothing was sent; the cause says what to trust, the front end may ask.
        report_.Trust = c->PeerTrust();
        break;
    }
    report_.OwedAfter = state_->PendingFiles.size();
    report_.RefusedAfter = state_->RefusedFiles.size();
    report_.CausesBegun = state_->LastCausesBegun();
    report_.CausesEnded = state_->LastCausesEnded();
    if (!trouble.Cause().Empty()) {
        report_.Cause = trouble.Cause().Text;
        report_.Need = trouble.Cause().Need;
        report_.CauseSaid =
            trouble.Count() == 1 && !(countBefore == 1 && before.Text == trouble.Cause().Text);
    } else if (const TCause* shown = state_->StoreCauseShown()) {
        report_.Cause = shown->Text;
        report_.Need = shown->Need;
    }
    // Held back: said only when it holds back something new, with all that is owed.
    if (report_.Waited && report_.Queued > report_.Pending)
        frontEnd_.AddMessage("Not sent yet, " + Files(report_.OwedAfter) + " owed: " +
                                 state_->LastHeldWhy(),
                             1);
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

SyncPass::TAddMessage TSearchThread::say() {
    return [this](const std::string& text, int pane) { frontEnd_.AddMessage(text, pane); };
}

std::size_t TSearchThread::deleteGone(bool listOnly) {
    const auto& find = tools_->FindFile1;
    const std::string mask = platform::ExtractFileName(find.IncludeFiles().front());
    // What the search would take if it were there: the mask and the exclusions.
    auto wanted = [&find, &mask](const std::string& relative) {
        const std::string folder =
            platform::ExcludeTrailingPathDelimiter(platform::ExtractFilePath(relative));
        return platform::MatchesWildcard(platform::ExtractFileName(relative), mask) &&
               !find.Exclusions.Excludes(relative, false) &&
               (folder.empty() || !find.Exclusions.ExcludesFolderOrAbove(folder));
    };
    return state_->DeleteGone(tools_->FtpClient1, say(), listOnly, wanted);
}

// An entry marks the start of a file on connection k, and null marks its end. The closing message
// is posted only when progress was shown, so the front end gets no end for a file it never heard
// of.
void TSearchThread::storeBoundary(std::size_t k, const SyncPass::TSendEntry* entry) {
    TStore& store = stores_[k];
    if (entry) {
        store.Name = entry->RelativeName.empty() ? entry->HostFileName : entry->RelativeName;
        store.Started = std::chrono::steady_clock::now();
        store.Shown = false;
        return;
    }
    if (store.Shown) {
        TProgress done;
        done.Connection = int(k);
        done.File = store.Name;
        done.Done = true;
        post_([fe = &frontEnd_, done] { fe->Progress(done); });
    }
    store.Shown = false;
}

void TSearchThread::storeProgress(std::size_t k, std::int64_t sent, std::int64_t total) {
    using namespace std::chrono;
    TStore& store = stores_[k];
    const auto now = steady_clock::now();
    // Short stores show nothing; long ones a few times a second.
    if (now - store.Started < seconds(1) || (store.Shown && now - store.Last < milliseconds(250)))
        return;
    store.Last = now;
    store.Shown = true;
    TProgress p;
    p.Connection = int(k);
    p.File = store.Name;
    p.Sent = sent;
    p.Total = total;
    // The average since the start of the file, not the current speed: 5000000 bytes after 2 s give
    // 2500000. The test above leaves at least one second here, so the divisor is not zero.
    p.BytesPerSecond = double(sent) / duration<double>(now - store.Started).count();
    post_([fe = &frontEnd_, p] { fe->Progress(p); });
}

} // namespace SyncEngine

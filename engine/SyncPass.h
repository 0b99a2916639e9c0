#pragma once
// The decisions of a synchronization pass, without a window: what changed,
// what is queued and where it goes, what stays owed after a failed upload,
// the upload sequence over one FTP connection, and the pause before the next
// pass. The window (TForm1) derives from TSyncPass and adds the controls.

#include "engine/KnownFiles.h"
#include "engine/SyncCause.h"
#include "ftp/FtpClient.h"
#include "platform/DateTime.h"
#include "platform/DirSearch.h"
#include "platform/TreeWatch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace SyncPass {

// One queued upload. Kept as two fields: on Linux a local name may hold "*".
struct TSendEntry {
    std::string LocalFileName;
    std::string HostFileName;
    std::string RelativeName; // as pane 1 names it; "" means HostFileName
    // The file the search accepted, after links (0: not known): the upload
    // reads that very file or none.
    std::uint64_t Dev = 0, Ino = 0;
};

// How files are stored: the keys of the configuration section that shape
// the upload, and the pause a file must keep before it takes its name.
struct TUploadOptions {
    bool FollowLinksOutside = false; // read through links that leave the local folder
    bool TempUpload = true;          // a temporary name of our own, then rename into place
    bool CreateFolders = false;      // make missing remote folders
    bool VerifyHash = false;         // Verify=hash: the server's hash too, where it offers one
    bool PreserveTimes = false;      // give the server's copy the local file's time
    // A file renamed into place has not changed for this long (the whole
    // read included); a fresher one waits for it.
    std::chrono::milliseconds Quiet{1000};
    // How the watch saw files when their writer was done with them: a file
    // read as it looked then goes without the wait. nullptr: every file waits.
    std::shared_ptr<const platform::TSavedLooks> SavedLooks;
    // A cut store of a file this large continues from what the server holds.
    std::int64_t ResumeFrom = 1 << 20;
    // Before a store this large begins, the state is saved (OnResumePoint),
    // so a resume survives even a killed process.
    std::int64_t SaveBeforeStoreFrom = 8 << 20;
};

// A file as the server lists it.
struct TRemoteFile {
    std::int64_t Size = -1;
    std::int64_t Modify = 0; // seconds since 1970, UTC; 0: not listed to the second
};

// How the first pass of a target without a state decides.
enum class TFirstRule {
    frToday,   // the files written since midnight; the rest is recorded
    frCompare, // what the server lacks or holds in another size (RemoteTree)
    frAll,     // every file
};

// What a store that may be resumed needs: the temporary name it went to,
// and the local file as it was then; a file that changed starts again.
struct TResumeRecord {
    std::string TempName;
    std::uint64_t Dev = 0, Ino = 0;
    std::int64_t Size = 0;
    platform::TFileTime LastWrite = 0; // full precision, UTC
    bool operator==(const TResumeRecord&) const = default;
};

// The temporary name a file is stored under before it takes its own, in
// the same remote folder: ".<name>.wendlemoor-part" (a long name is
// shortened to a hash of it). The same file always gets the same one.
std::string TemporaryName(const std::string& hostFileName);
// True for a name TemporaryName() makes.
bool IsTemporaryName(const std::string& name);
// The start of the line for a file queued again because an earlier pass owes it.
inline constexpr const char* kPendingLine = "pending : ";

// Receives each line for a pane (1: decisions, 2: FTP dialogue and errors).
using TAddMessage = std::function<void(const std::string& text, int pane)>;

// True when s holds a byte below 0x20 or DEL: no FTP command line may carry it.
bool HasControlCharacter(const std::string& s);
// Each such byte as \xNN, so a pane line shows what the name holds.
std::string EscapeControlCharacters(const std::string& s);

// The remote folder field in its plain form: "/" separators, no empty or "."
// segments, each ".." taken back with the folder before it, one trailing "/".
// An absolute folder stays absolute; a relative one (to the login folder)
// stays relative, "./" for the login folder itself. A ".." that climbs above
// where the folder starts throws std::invalid_argument saying so.
std::string NormalRemoteFolder(const std::string& folder);

// Throws std::invalid_argument when the host field holds a user name or
// password ("user:pw@host"); the message never repeats the field.
void CheckHostField(const std::string& host);

// What the connections of one upload share (SyncUpload.cpp).
struct TUploadRun;

class TSyncPass {
public:
    TSyncPass() = default;
    virtual ~TSyncPass() = default;

    // --- State (names as the window shows them) -----------------------------
    std::atomic<bool> Running{false}; // written by the UI thread, read by the pass thread
    bool FirstSearch = true;
    bool StopAfterPass = false;
    std::int32_t FileCount = 0;
    // Files of this pass not sent because their name, or the remote folder,
    // holds what no FTP command can carry (or they lie outside the folder).
    std::uint64_t WithheldCount = 0;
    // Pass boundaries are moments (UTC), so a daylight-saving change cannot
    // make a fresh file look older than the previous pass start.
    platform::TFileTime PassStart = 0;
    platform::TFileTime PreviousPassStart = 0;
    TKnownFiles KnownFiles; // exact path compare, as the file system
    std::vector<TSendEntry> SendList;
    // Files whose upload is still owed after a failure that may pass.
    std::unordered_set<std::string> PendingFiles;
    // Files refused for a reason that will not pass by itself (a local file
    // that cannot be read, a name the client cannot send): left until the
    // file is written again, or the host, user or remote folder changes. A
    // refusal of the server, which its user can mend there, stays owed instead.
    std::unordered_set<std::string> RefusedFiles;
    // How Upload() stores. Set before the pass.
    TUploadOptions UploadOptions;
    // How a first pass without a state decides (Set before the pass), and,
    // for a pass that compares, what the server holds below the remote
    // folder by relative name ("img/logo.png"): a file missing there or of
    // another size is sent, and so is one older there than here (by more
    // than TimeSlack seconds) or, with CompareTimes, of another time;
    // whatever the state says. Pass thread.
    TFirstRule FirstRule = TFirstRule::frToday;
    std::optional<std::unordered_map<std::string, TRemoteFile>> RemoteTree;
    bool CompareTimes = false;
    std::int64_t TimeSlack = 2;
    // Stores under a temporary name that did not end in place, by local
    // path: resumed, or their temporary file removed. During Upload() only
    // through the calls below; between passes the pass thread's.
    std::unordered_map<std::string, TResumeRecord> Resumable;
    // Thread-safe during Upload(): a copy of Resumable.
    std::unordered_map<std::string, TResumeRecord> ResumableCopy() const;
    // Called (from a connection's thread, one at a time) when the state on
    // disk should learn of a store about to begin: Resumable and SendList
    // are as they will be then.
    std::function<void()> OnResumePoint;
    // Files this program stored, by local path: the size and time (whole
    // seconds as a file time, 0: not asked) of the server's copy right after.
    // Only these are ever deleted (DeleteRemote) or compared with the
    // server's copy before it is replaced (KeepRemoteChanges). Pass thread.
    TKnownFiles SentFiles;
    bool DeleteRemote = false;      // set before the pass
    bool KeepRemoteChanges = false; // set before the pass

    // KeepRemoteChanges, before Upload(): a queued file whose copy on the
    // server is no longer the one sent leaves SendList and is refused until
    // it changes (or the key is switched off), said once. Connects client
    // and holds it for Upload(). Pass thread.
    void HoldRemoteChanges(ftp::TFtpClient& client, const TAddMessage& addMessage);
    // After Upload(): the files of SendList it sent go into SentFiles; with
    // KeepRemoteChanges the server's size and time of each are asked. Pass thread.
    void RecordSent(ftp::TFtpClient& client, const TAddMessage& addMessage);
    // After a full pass's SearchCompleted(): each file sent that the local
    // tree no longer holds (a folder not searched keeps what it held), and
    // that wanted(relative name) still takes, is deleted on the server
    // (DeleteRemote; listOnly: said, not done), or forgotten when the key is
    // off. Returns how many were (or would be) deleted. Pass thread.
    std::size_t DeleteGone(ftp::TFtpClient& client, const TAddMessage& addMessage, bool listOnly,
                           const std::function<bool(const std::string&)>& wanted);

    // KnownFiles or PendingFiles differ from what was last stored.
    bool StateChanged = false;
    // Early passes write the state no sooner than this (a write of a large
    // tree would otherwise hold back the next early pass); full passes and
    // the exit always write it. Pass thread.
    std::chrono::steady_clock::time_point NextEarlySave{};

    // Called around each store of Upload(): with the entry before it, with
    // nullptr after it; connection is the client's index. On the thread of
    // that connection (the pass thread when there is one).
    std::function<void(std::size_t connection, const TSendEntry* entry)> OnStore;

    // Waits between connection attempts after failures (injectable for tests).
    // The first connection is held open after the upload (TFtpClient::Hold)
    // rather than closed: synchronization goes on, and the next pass takes
    // it over. Set per pass by the engine.
    bool HoldConnection = false;
    std::chrono::milliseconds RetryDelayMin{10'000};
    std::chrono::milliseconds RetryDelayMax{300'000};
    // A refused peer is asked about by the front end, which says the refusal.
    bool FrontEndAsksTrust = false;

    // --- Pass steps ---------------------------------------------------------
    // Sets PassStart to local midnight of today and FirstSearch (window creation,
    // loading a configuration). UI thread.
    void ResetFirstPass();

    // StartPass's bookkeeping: FileCount := 0, boundaries moved on, SendList
    // emptied, the folder fields taken for the pass (localFolder made absolute).
    // UI thread, before the pass thread starts.
    // target names host and user: when it or the remote folder differs from
    // the previous pass, refused files are tried again.
    void BeginPass(const std::string& localFolder, const std::string& remoteFolder,
                   platform::TFileTime now, const std::string& target = {});

    // One entry reported by the search (folder without trailing "/", except
    // the root). Counts it, decides, queues; returns the pane-1 lines to show
    // ("changed : " + relative name, or the line for a pending file queued
    // again). The caller checks Running and aborts the search first. Pass thread.
    std::vector<std::string> EntryFound(const std::string& folder,
                                        const platform::TSearchRec& entry);

    // The search was aborted: nothing this pass saw is committed; the next pass
    // starts from the same boundary. Pass thread.
    void PassAborted();

    // The search could not list folder (or what lies below it): its files
    // are not taken for deleted by SearchCompleted. Pass thread.
    void FolderNotSearched(const std::string& folder);

    // The search of a full pass has completed: pending and refused files it
    // did not see (deleted, or no longer matching the mask) are forgotten,
    // and so are known files it did not find, except those still owed and
    // those in a folder it could not list. Pass thread.
    void SearchCompleted();

    // Connect at the next upload without waiting (Stop, Start, another host,
    // user or password). Not during a pass.
    void ResetReconnectWait();

    // Uploads SendList over the clients' connections at once (connect,
    // binary, one store per entry, quit), each taking the next entry,
    // logging through addMessage, honouring the wait after failed
    // connections, and recording what stays owed. With several clients their
    // pane-2 lines start with "[k] "; pane-1 lines keep the order of
    // SendList. now is the present moment (UTC). Returns the error count.
    // Pass thread (one thread per client when there are several).
    std::uint64_t Upload(const std::vector<ftp::TFtpClient*>& clients,
                         const TAddMessage& addMessage, platform::TFileTime now);
    // The same over the one connection of client.
    std::uint64_t Upload(ftp::TFtpClient& client, const TAddMessage& addMessage,
                         platform::TFileTime now);

    // What the last Upload() did: connected (and logged in), or was held
    // back by the wait before reconnecting. Pass thread.
    bool LastUploadConnected() const { return lastConnected_; }
    bool LastUploadWaited() const { return lastWaited_; }
    // ... held back because the causes of its stores held every file back.
    bool LastUploadHeldByCauses() const { return lastHeldByCauses_; }
    // What became of the files of the last Upload(). Pass thread.
    struct TUploadCounts {
        std::size_t Sent = 0, Owed = 0, Refused = 0;
    };
    const TUploadCounts& LastUploadCounts() const { return lastCounts_; }
    // The wait after failed connections holds an upload at now back; and how
    // long it still lasts, in ms.
    bool WaitHoldsBack(platform::TFileTime now) const {
        return retryDelay_.count() != 0 && now < nextConnectAllowed_;
    }
    std::int64_t WaitLeftMs(platform::TFileTime now) const {
        return now < nextConnectAllowed_ ? (nextConnectAllowed_ - now) / 1'000'000 : 0;
    }
    // Causes said once while they last: of the connection (cleared by one
    // that works), and of a pass that could not search (cleared by one that
    // could). Pass thread.
    SyncEngine::TCauseMemory ConnectTrouble, PassTrouble;
    // A state file that cannot be written, said once while it fails alike.
    SyncEngine::TCauseMemory SaveTrouble;

    // A lasting cause of failed stores (a missing remote folder, no space,
    // a refused rename): said once, counted while it lasts, and its files
    // held back until its next try, at growing delays (RetryDelayMin
    // doubling up to RetryDelayMax), while other files go on. Pass thread.
    struct TTrouble {
        SyncEngine::TCause Cause;
        int Count = 1;                 // tries that met it
        platform::TFileTime Since = 0; // when it was first met
        std::chrono::milliseconds Delay{0};
        platform::TFileTime NextTry = 0;
        std::set<std::string> Folders;         // fkFolder: the missing remote folders
        std::unordered_set<std::string> Files; // local paths it held back or that met it
    };
    std::map<SyncEngine::TFaultKind, TTrouble> StoreTroubles;
    // What the last Upload() said of causes that began and ended (pane 1
    // has them too), and why it held files back ("" when it held none).
    const std::vector<std::string>& LastCausesBegun() const { return causesBegun_; }
    const std::vector<std::string>& LastCausesEnded() const { return causesEnded_; }
    const std::string& LastHeldWhy() const { return heldWhy_; }
    // A cause holds entry back at now: the next Upload() will not try it.
    bool HeldByTrouble(const TSendEntry& entry, platform::TFileTime now) const;
    // A lasting cause of stores concerns entry (whether or not it is due).
    bool CoveredByCause(const TSendEntry& entry) const;
    // The relative names (as pane 1 says them) of the queued entries that
    // causes hold back at now.
    std::unordered_set<std::string> WaitingForCauses(platform::TFileTime now) const;
    // The cause of stores to show for the pass: the first the user must
    // mend, else the first; nullptr when none lasts.
    const SyncEngine::TCause* StoreCauseShown() const;
    // False for the last pass of a run (startstop): no next try is promised.
    bool PassesFollow = true;
    // The pane-2 lines of connection k during a store that tries a known
    // cause again are held, and dropped when it is met again: the dialogue
    // of a cause is shown the first time. True when line was taken. Thread
    // of connection k.
    bool HoldDialogue(std::size_t k, const std::string& line);

    // The pause before the next pass, in ms: max(1000, 2 × FileCount).
    int PauseMs() const;

    // Ends a completed (not aborted) pass: commits what it saw, FileCount := 0,
    // FirstSearch := false. Pass thread.
    void PassCompleted();

    // Relative folder of an entry's folder under the pass's local folder, with
    // the local separator ("" for the folder itself, "sub/" below it).
    std::string RelativeFolder(const std::string& folder) const;

private:
    // One connection's share of Upload(): connects, takes entries until none
    // is left, quits. Thread of that connection.
    void sendOver(ftp::TFtpClient& client, std::size_t k, const std::string& tag, TUploadRun& run,
                  const TAddMessage& addMessage);
    // Its steps: the connection and login, with its dialogue held while a
    // refusal repeats; the stores of that login: takes entries from the
    // run's ledger and settles each (or gives it back when the connection is
    // lost). True when it ended with nothing left to take, the connection
    // still open. Thread of that connection.
    bool connectOver(ftp::TFtpClient& client, std::size_t k, const std::string& tag,
                     const TAddMessage& addMessage);
    bool serveEntries(ftp::TFtpClient& client, std::size_t k, const std::string& tag,
                      TUploadRun& run, const TAddMessage& addMessage);
    // The pane-2 lines held for connection k go out, unless same (the known
    // cause met again) drops them.
    void releaseDialogue(std::size_t k, bool same, const TAddMessage& addMessage);
    // One entry's store over a connection: open what the search accepted,
    // store it, check it, rename it into place (SyncStore.cpp). Returns a
    // TOutcome. Thread of that connection.
    // A lasting refusal it met goes to fault.
    int storeEntry(ftp::TFtpClient& client, const TSendEntry& entry, const std::string& tag,
                   TUploadRun& run, const TAddMessage& addMessage,
                   SyncEngine::TStoreFault& fault);
    // The steps of storeEntry: each returns a TOutcome that ends the store,
    // or -1 to go on with the next.
    struct TStoreJob;
    int openEntry(ftp::TFtpClient& client, TStoreJob& job);        // open and identity
    int decideResume(ftp::TFtpClient& client, TStoreJob& job);     // resume decision
    int storeRetried(ftp::TFtpClient& client, TStoreJob& job);     // store with retries
    int changedWhileSent(ftp::TFtpClient& client, TStoreJob& job); // and the quiet wait
    int verifyAndRename(ftp::TFtpClient& client, TStoreJob& job);
    // A safe replace that waited for the next stores, once decided: Sent, or
    // the outcome its failure gives the file (a TOutcome).
    int replaced(ftp::TFtpClient& client, const ftp::TFtpClient::TReplaceOutcome& outcome,
                 const TSendEntry& entry, const std::string& tag, const TAddMessage& addMessage,
                 SyncEngine::TStoreFault& fault);
    // The lasting causes of failed stores (SyncTrouble.cpp): which entries
    // they hold back at now, and which are their next try (in run); after
    // the upload, what the faults met begin, repeat or end. Pass thread.
    void holdBackTroubled(TUploadRun& run, platform::TFileTime now);
    // folder (or one above it) was found missing by an earlier upload. Any
    // thread during Upload(): the causes change only before and after it.
    bool folderWasMissing(const std::string& folder) const;
    void settleTroubles(TUploadRun& run, platform::TFileTime now, const TAddMessage& addMessage);
    // "remote folder missing (2nd time since 10:02:13), no space on the
    // server": the causes of the entries of run that were tried and not
    // sent, or of those held back; or "; next try in 20 s" for all of them
    // ("" when no cause concerns them, or no pass follows).
    enum class TWhyOf { woTried, woHeld, woNextTry };
    std::string troubleWhy(const TUploadRun& run, platform::TFileTime now, TWhyOf of) const;
    // "Sent 1 of 3 files: 2 owed, store refused; 20 more wait: remote folder
    // missing (3rd time since 10:02:13); next try in 40 s".
    std::string resultLine(const TUploadRun& run, const TUploadCounts& done,
                           platform::TFileTime now) const;
    struct TDialogueHold {
        bool On = false;
        std::vector<std::string> Lines;
    };
    std::vector<TDialogueHold> dialogue_; // per connection, sized before they start
    std::vector<std::string> causesBegun_, causesEnded_;
    std::string heldWhy_;
    // After the server refused (code) to put a whole copy in place: our
    // temporary file goes, and with it the resume record.
    void removeRefused(ftp::TFtpClient& client, const std::string& temp,
                       const std::string& localFile, int code);
    // A store refused as if its remote folder were missing: makes the
    // folder (CreateFolders) and returns true to try again, or says once
    // that it is missing and returns false.
    // PreserveTimes: the local file's time (seconds, UTC) on the server's copy.
    void preserveTime(ftp::TFtpClient& client, const std::string& name, std::int64_t mtime,
                      const std::string& tag, TUploadRun& run, const TAddMessage& addMessage);
    bool remoteFolderMissing(ftp::TFtpClient& client, const std::string& folder,
                             const std::string& refusal, const std::string& tag, TUploadRun& run,
                             const TAddMessage& addMessage);
    // One change of KnownFiles made by the running pass.
    struct UndoRecord {
        TKnownFiles::TSlot slot;
        TKnownFile previous;
        bool wasNew;
    };
    // Records what the pass saw of the entry name at slot (as Look gave it).
    void recordKnown(TKnownFiles::TSlot slot, const std::string& name, const TKnownFile& seen);
    // True when folder (as the search names it) holds a pending or refused file.
    bool owedIn(const std::string& folder);
    // Known files this full pass did not find and need not keep: forgotten.
    void forgetUnseen();
    void markOwed(const std::string& path);
    // The wait before reconnecting, after a failed connection at now.
    void connectFailed(platform::TFileTime now, std::chrono::steady_clock::time_point started);
    // Says the wait once while it lasts; true when it holds the upload back.
    bool heldBackByWait(platform::TFileTime now, const TAddMessage& addMessage);
    void erasePending(const std::string& path);
    bool inFolderNotSearched(const std::string& path) const;
    void markRefused(const TSendEntry& entry, const TAddMessage& addMessage);
    // folder's path below the local folder, or nothing when it is not below it.
    std::optional<std::string> relativeUnder(const std::string& folder) const;

    // Resumable during Upload(), from several connections.
    std::optional<TResumeRecord> takeResume(const std::string& path);
    void putResume(const std::string& path, TResumeRecord record);
    void dropResume(const std::string& path);
    // Temporary files of stores whose local file is gone: removed by the
    // next upload that connects.
    void removeLeftovers(ftp::TFtpClient& client, const std::string& tag,
                         const TAddMessage& addMessage);
    mutable std::mutex resumeMutex_;
    std::mutex resumePointMutex_;

    std::vector<UndoRecord> undo_;
    std::string localFolder_;  // absolute, with trailing "/"
    std::string remoteFolder_; // "/" form, trailing "/"
    std::string pathBuf_;      // reused for the full path of an entry that needs it
    std::string target_;       // host and user of the pass
    bool remoteFolderSendable_ = true;
    bool trackSeen_ = false;
    std::unordered_set<std::string> seen_; // pending or refused files the search reported
    // The folders (with their trailing "/") of the pending and refused files:
    // elsewhere no entry needs its full path to be looked up.
    std::unordered_set<std::string> owedFolders_;
    bool owedAsked_ = false;      // since BeginPass
    std::string owedFolderAsked_; // the folder owedIn() was last asked about
    bool owedHere_ = false;
    std::uint32_t passMark_ = 0;           // this pass's mark on the known files it finds
    std::vector<std::string> notSearched_; // folders the search could not list, with "/"
    // Deletions the server refused, by local path: said the first time, tried
    // again at growing delays.
    struct TRetry {
        std::chrono::milliseconds Delay{0};
        std::chrono::steady_clock::time_point NotBefore{};
    };
    std::unordered_map<std::string, TRetry> deleteRefused_;
    // After a connection for deletions alone failed: the next try waits.
    std::chrono::steady_clock::time_point deleteNotBefore_{};
    std::chrono::milliseconds deleteDelay_{0};
    bool emptyTreeSaid_ = false; // the local tree holds no file: said, nothing deleted
    // Ends what HoldRemoteChanges, RecordSent or DeleteGone opened, as Upload() would.
    void endRemoteWork(ftp::TFtpClient& client);
    // A file sent from here that the local tree no longer holds.
    struct TGone {
        std::string Path, Relative;
        TKnownFile Sent;
    };
    // The files sent that this full pass did not find, that are not below a
    // folder it could not read, and that are not there now.
    std::vector<TGone> goneSent() const;
    void forgetSent(const TGone& gone);
    // Deletes each on the server over the open connection; returns how many went.
    std::size_t deleteEach(ftp::TFtpClient& client, const std::vector<TGone>& gone,
                           const TAddMessage& addMessage);
    platform::TFileTime nextConnectAllowed_ = 0;
    std::chrono::milliseconds retryDelay_{0}; // 0: the last connection worked
    bool lastConnected_ = false;
    TUploadCounts lastCounts_;
    bool lastWaited_ = false;
    bool lastHeldByCauses_ = false;
};

} // namespace SyncPass

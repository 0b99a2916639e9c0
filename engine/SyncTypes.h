#pragma once
// What the engine and its front ends hand each other: the settings of a pass,
// the program's options, how a pass ended, a store's progress, and the front
// end's side of the bargain (TFrontEnd).

#include "ftp/FtpClient.h"
#include "platform/TreeWatch.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace SyncEngine {

inline constexpr int kMaxConnections = 8;

// What is checked of a file on the server before it takes the final name.
enum class TVerify { vfSize, vfHash };
// What the first pass of a target without a state sends.
enum class TFirstPass {
    fpToday,   // the files written since midnight; the rest is recorded
    fpCompare, // what the server lacks or holds in another size (or time)
    fpAll,     // every file
};

// The keys of a configuration section that have no field in the window,
// read the same way by every front end (SyncEngineConfig.h).
struct TSectionOptions {
    bool Watch = true;               // early passes on change notifications
    int Connections = 1;             // 1 to kMaxConnections, each taking the next file
    bool FollowLinksOutside = false; // follow links that leave the local folder
    std::string TrustedCertificate;  // a pinned certificate's SHA-256 fingerprint, AB:CD:...
    std::string TrustedHostKey;      // a pinned SSH host key, SHA256:...
    bool TempUpload = true;          // store under a temporary name, then rename into place
    TVerify Verify = TVerify::vfSize;
    bool CreateFolders = false;         // make missing remote folders
    bool DotFiles = false;              // search and send names beginning with "."
    std::optional<std::string> Exclude; // ";"-separated patterns; none: no Exclude= key
    TFirstPass FirstPass = TFirstPass::fpToday;
    bool PreserveTimes = false; // give the server's copy the local file's time
    // A full pass deletes on the server what this program sent there and the
    // local tree no longer holds.
    bool DeleteRemote = false;
    // A file whose copy on the server is no longer the one this program sent
    // is not replaced.
    bool KeepRemoteChanges = false;
};

// The fields a pass is run with, read once when it starts, and the keys of
// its configuration section.
struct TPassSettings : TSectionOptions {
    std::string Host;
    std::string User;
    std::string Password;
    std::string LocalFolder;
    std::string RemoteFolder;
    std::string Mask;
};

// Helper threads that list folders ahead of a full pass's walk: one fewer
// than the processors, at most 3 (more wait on each other in the kernel).
unsigned DefaultListingThreads();

// How far a pass that compares follows the server's folders: a loop or a
// tree without end is said, not followed until memory runs out.
struct TRemoteTreeLimits {
    std::size_t MaxDepth = 64;          // folders below the remote folder
    std::size_t MaxEntries = 2'000'000; // files and folders, all listings together
};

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
    // The tree watch, and the early pass: at once after a save done (a file
    // closed after writing or moved in), else 100 ms after the last change
    // seen, at the latest 1 s after the first.
    platform::TTreeWatchOptions Watch;
    // Test seam: makes the watch in place of the system's.
    std::function<std::unique_ptr<platform::TTreeWatch>()> WatchFactory;
    // Full passes list folders ahead on this many threads (0: the walk alone).
    unsigned ListingThreads = DefaultListingThreads();
    std::chrono::milliseconds WatchQuiet{100};
    std::chrono::milliseconds WatchLongest{1000};
    // Closing lets a store under way finish this long, so the connection can
    // end with QUIT; past it the store is cut (and stays owed).
    std::chrono::milliseconds ShutdownGrace{2000};
    // Between passes one connection stays open: a NOOP this often keeps it
    // within the server's idle limit, and it closes after HoldFor without a pass.
    std::chrono::milliseconds KeepAliveEvery{60'000};
    std::chrono::milliseconds HoldFor{180'000};
    // A file is renamed into place once it has not changed for this long.
    std::chrono::milliseconds UploadQuiet{1000};
    // The first pass of this run compares with the server's files, whatever
    // the state and FirstPass say (wendlemoor-sync compare).
    bool CompareFirstPass = false;
    TRemoteTreeLimits RemoteLimits;
    // Passes say what they would send, and send nothing and record nothing.
    bool DryRun = false;
    // The front end asks the user about a refused certificate or host key
    // (the window's dialog): the refusal is not said in pane 1, the front end
    // says it with the answer (TPassReport::Cause and Trust carry it).
    bool FrontEndAsksTrust = false;
};

enum class TPassEnd {
    peCompleted,  // searched; what was queued was tried
    peCancelled,  // Stop or close ended it
    peIncomplete, // nothing could be searched, or the search ended early: nothing committed
    peFailed,     // an error ended it: nothing committed
};

// A failure that only the user can mend: worth a notification, and the
// tray's "needs attention".
enum class TNeed {
    ndNone,
    ndLogin,    // the server refused the user name or password
    ndTrust,    // the certificate or host key is not trusted
    ndFolder,   // the local folder is missing
    ndDiskFull, // no space left on the server
};

// How a pass ended, handed to the owner thread by value.
struct TPassReport {
    TPassEnd End = TPassEnd::peCompleted;
    std::int32_t FileCount = 0; // entries the search reported
    std::size_t Queued = 0;     // files queued for upload
    std::uint64_t Errors = 0;   // stores that failed
    std::size_t OwedAfter = 0;    // after the pass: files still owed (this pass's or earlier)
    std::size_t RefusedAfter = 0; // after the pass: files refused until they change
    std::uint64_t Withheld = 0; // files not sent for a name no command can carry
    bool ConnectFailed = false; // no connection or no login
    bool Waited = false;        // the wait before reconnecting held the upload back
    bool FolderMissing = false; // no local folder given, or none there: nothing searched
    int PauseMs = 0;            // before the next pass
    bool Early = false;         // searched only what the watch named
    bool StateUnread = false;   // the target's state could not be read: nothing searched
    ftp::TPeerTrust Trust;      // a server's certificate or host key refused
    std::string Reason;         // for peIncomplete and peFailed, as said in pane 1
    // What became of the queued files (Queued = Sent + Owed + Refused once tried).
    std::size_t Sent = 0, Owed = 0, Refused = 0;
    std::size_t Pending = 0;  // of Queued, owed by earlier passes
    ftp::TFailure Failure = ftp::TFailure::fNone; // of the connection, when ConnectFailed
    // Why the pass did not do all it should, in words; it stays while the
    // cause lasts (passes held back by the wait keep it). CauseSaid: this
    // pass said it in pane 1 (the first time, or after another cause).
    std::string Cause;
    bool CauseSaid = false;
    TNeed Need = TNeed::ndNone; // the cause is one the user must mend
    std::string Result;         // the line that ended the upload, "" when there was none
    // Lasting causes of failed stores that began or ended in this pass, as
    // pane 1 said them.
    std::vector<std::string> CausesBegun, CausesEnded;
};

// A store that has lasted more than a second, handed over a few times a second.
struct TProgress {
    int Connection = 0;     // 0 for the first (or only) connection
    std::string File;       // as pane 1 names it
    std::int64_t Sent = 0;  // bytes
    std::int64_t Total = 0; // bytes
    double BytesPerSecond = 0;
    bool Done = false; // the store has ended: whatever showed it goes
};

// "name 42% 1.5 MB/s 0:12 left", for a title or a progress line.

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
    // Owner thread: an upload is about to connect (the tray shows "sending").
    virtual void UploadStarting() {}
    // Owner thread, as a pass starts: the state file of its target; a front
    // end keeps the target's history beside it.
    virtual void TargetChosen(const std::string& /*stateFile*/) {}
    // Owner thread, as a pass is about to start. False holds it back while
    // the settings are incomplete (a password the secret store has not
    // answered yet); the front end then calls StartPass() once they are.
    virtual bool SettingsReady() { return true; }
};

} // namespace SyncEngine

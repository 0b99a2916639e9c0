#pragma once
// The tree watch: tells the pass which folders of the local tree changed, so
// that a pass can start early and search only those. It is a hint, never the
// record: whatever it cannot see (lost events, folders over the watch limit,
// a root gone) the timed full passes still find.
//
// What is watched: the root and every folder below it, except folders the
// search leaves out (SetSkip; by default those whose name begins with ".").
// Symbolic links
// to folders are not followed: a change below a linked folder is found by the
// timed passes only. Folders are added as they appear (created, moved in) and
// dropped as they go (deleted, moved out).
//
// What counts as a change of a folder's files: a file closed after writing,
// moved in, created (a hard link, a symbolic link, an empty file never closed
// after writing) or given new attributes (a time set by `touch -d` or by an
// unpacked archive). Writing into a file that exists does not count until it
// is closed; a new file counts from its creation, so a slow writer may see a
// pass send it half-written and the next pass send it whole. Names the skip
// leaves out never count.
//
// A file closed after writing or moved in (a folder moved in too) is a save
// done: TakeSaves() tells the engine, which starts its early pass at once
// rather than after the quiet period that bursts of other events get. An
// editor that writes a temporary file and renames it over the old one ends
// its save with the move, which counts the same.
//
// The watch also notes how each file so saved looked right then
// (SavedLooks): a store that read the file as it looked at its close knows
// its writer was done with it, and need not wait for it to be quiet.
//
// Typical use by the engine's scheduler (one thread):
//
//   watch->Start(root);
//   TChangeGate gate;
//   for (;;) {
//       auto r = watch->WaitForChange(std::min(fullPassDue, gate.FireTime()), &cancel);
//       if (r == TWaitResult::Cancelled) break;
//       if (r == TWaitResult::Changed) { gate.Note(watch->TakeSaves()); continue; }
//       if (gate.Due()) { gate.Reset(); earlyPass(watch->TakeChanges()); }
//       else if (now >= fullPassDue) { watch->TakeChanges(); fullPass(); }
//   }
//
// The Linux version (TreeWatchInotify.cpp) reads its events on a thread of its
// own that sleeps in poll() without a time-out: new folders get their watch
// within moments of appearing, the event queue is drained while a long pass
// runs (so it overflows less), and an idle watch costs no CPU at all.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

enum class TWatchTroubleKind {
    Overflow,   // the system dropped events: everything must be searched
    RootGone,   // the root (or a folder above it) was moved or deleted, or is no folder
    WatchLimit, // the tree needs more watches than the system allows
    NoInstance, // no watch could be made at all (too many instances or open files)
};

struct TWatchTrouble {
    TWatchTroubleKind Kind;
    std::string Text; // one line for the user, naming the limit or the folder
};

struct TTreeChanges {
    // Folders whose files changed: absolute, without a trailing "/", as the
    // search names folders. Sorted, each once, none inside a NewFolders entry.
    std::vector<std::string> Folders;
    // Folders that appeared (created, moved in): search each whole, with its
    // subfolders. Sorted, each once, none inside another.
    std::vector<std::string> NewFolders;
    // Events were lost since the last take: search everything. Set each time
    // it happens; the watch has re-listed the tree and goes on.
    bool Overflow = false;
    // Each kind at most once per Start, in the order they happened.
    std::vector<TWatchTrouble> Troubles;

    bool Empty() const {
        return Folders.empty() && NewFolders.empty() && !Overflow && Troubles.empty();
    }
};

enum class TWaitResult {
    Changed,   // something arrived since the last Changed (see WaitForChange)
    TimedOut,  // the deadline passed first
    Cancelled, // *cancel was true (checked at once and after each Wake)
};

struct TTreeWatchOptions {
    // Behave as if the system refused a watch for any folder beyond this many
    // (0: only the system's own limit, fs.inotify.max_user_watches).
    std::size_t MaxWatches = 0;
};

// A file as it looked when its writer closed it or it was moved in.
struct TSavedLook {
    std::uint64_t Device = 0, Index = 0; // as TFileId
    std::int64_t Size = 0;
    std::int64_t LastWriteNs = 0; // since 1970, UTC
    bool operator==(const TSavedLook&) const = default;
};

// The looks of the files saved last, by absolute path: at most Capacity, the
// oldest dropped first (a file then waits to be quiet, as without a watch).
// Thread-safe.
class TSavedLooks {
public:
    static constexpr std::size_t kCapacity = 4096;
    explicit TSavedLooks(std::size_t capacity = kCapacity) : capacity_(capacity) {}

    // A file saved again counts as the newest.
    void Put(const std::string& path, const TSavedLook& look);
    std::optional<TSavedLook> Find(const std::string& path) const;
    void Clear();
    std::size_t Size() const;

private:
    using TOrder = std::list<std::pair<std::string, TSavedLook>>; // oldest first
    mutable std::mutex mu_;
    std::size_t capacity_;
    TOrder order_;
    std::unordered_map<std::string, TOrder::iterator> byPath_;
};

// relative: a path below the root ("a/b"), folder: it is a folder. True
// leaves it out: a folder is not watched, a file's changes do not count.
// Called on the watch's own thread.
using TWatchSkip = std::function<bool(std::string_view relative, bool folder)>;

class TTreeWatch {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~TTreeWatch() = default;

    // Controlling thread: what the watch leaves out from the next Start on
    // (nullptr: names beginning with "."). A watch that cannot leave anything
    // out may ignore it: it only names more folders than the search enters.
    virtual void SetSkip(TWatchSkip skip) { (void)skip; }

    // Controlling thread. Stops any earlier watch, forgets its changes, and
    // watches the tree under root (made absolute). Returns once every folder
    // has its watch. False when nothing could be watched: the reason is the
    // first trouble of the next TakeChanges. Starting again on the same root
    // is how a watch is re-armed after trouble.
    virtual bool Start(const std::string& root) = 0;
    // Controlling thread. Ends the watch; changes not taken are dropped.
    virtual void Stop() = 0;

    // Thread-safe. True from a successful Start until Stop or until the root
    // went; false after a failed Start.
    virtual bool Active() const = 0;
    // Thread-safe. Folders watched now.
    virtual std::size_t WatchCount() const = 0;

    // Thread-safe. Hands over and forgets what was gathered since the last take.
    virtual TTreeChanges TakeChanges() = 0;
    // One waiting thread at a time. Returns Changed at once if anything
    // arrived since this call last returned Changed (taken or not), else
    // sleeps until something arrives, deadline passes or *cancel is seen true.
    virtual TWaitResult WaitForChange(Clock::time_point deadline,
                                      const std::atomic<bool>* cancel = nullptr) = 0;
    // Thread-safe. Makes a WaitForChange look at *cancel again; set the flag
    // first, then call Wake.
    virtual void Wake() = 0;
    // Thread-safe. True when a file was closed after writing or moved in since
    // the last call (before the Changed that reported it, or with it).
    virtual bool TakeSaves() { return false; }
    // Thread-safe. How the files saved since Start looked at their save, kept
    // up to date while the watch runs; shared, so a pass may outlive the
    // watch. nullptr: this watch cannot tell (every file waits to be quiet).
    virtual std::shared_ptr<const TSavedLooks> SavedLooks() const { return nullptr; }
};

// The watch of this platform.
std::unique_ptr<TTreeWatch> NewTreeWatch(const TTreeWatchOptions& options = {});

// When to start an early pass: after the first change of a burst, once no
// change was seen for Quiet, and at the latest Longest after the first change
// (a file rewritten again and again must not hold the pass back for ever);
// at once when the change was a save done (see TakeSaves). One thread.
class TChangeGate {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        Clock::duration Quiet = std::chrono::milliseconds(100);
        Clock::duration Longest = std::chrono::seconds(1);
        std::function<Clock::time_point()> Now = [] { return Clock::now(); };
    };

    TChangeGate() : TChangeGate(Options{}) {}
    explicit TChangeGate(Options options);

    // A change was seen now; saved: a file was closed after writing or moved in.
    void Note(bool saved = false);
    bool Open() const { return open_; }
    // When the pass is due; Clock::time_point::max() while no burst is open.
    Clock::time_point FireTime() const;
    bool Due() const { return open_ && opts_.Now() >= FireTime(); }
    // The pass begins: changes from now on open a new burst.
    void Reset() { open_ = false; }

private:
    Options opts_;
    bool open_ = false;
    Clock::time_point first_{};
    Clock::time_point last_{};
    bool saved_ = false; // a save in this burst: due from its note on
    Clock::time_point savedAt_{};
};

} // namespace platform

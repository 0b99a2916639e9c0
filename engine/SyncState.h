#pragma once
// What a synchronization target remembers between runs: the files a pass has
// seen, the uploads still owed, and the start of the last completed pass. One
// file per target in a folder of its own, in a binary format of ours with a
// version and a checksum, replaced atomically so that a crash leaves the old
// or the new state. No Qt here: the engine calls it from its pass thread.

#include "engine/SyncPass.h"
#include "platform/DateTime.h"
#include "platform/FileIo.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace SyncState {

// Where a pass sends what. Two targets are the same when all four fields are.
struct TTarget {
    std::string Host;         // "host:port" or "[v6]:port", port explicit, host lower-cased
    std::string User;         // as typed
    std::string LocalFolder;  // absolute, trailing "/"
    std::string RemoteFolder; // "/" form, trailing "/"

    // From the fields as typed, normalised as described above (an empty host
    // stays empty; "www" stays relative: the server resolves it).
    static TTarget FromFields(const std::string& hostField, const std::string& user,
                              const std::string& localFolder, const std::string& remoteFolder);

    bool operator==(const TTarget&) const = default;
};

// "user@host_port-<tail of the local folder>-<16 hex digits>.state": readable
// by a user, unique by the hash of all four fields, only [A-Za-z0-9._@-], at
// most 180 bytes. Thread-safe.
std::string StateFileName(const TTarget& target);

// The targets older versions made of the fields that give target (a scheme
// typed before the host was taken for part of it), each with the name of
// its state file; none when they made the same. Thread-safe.
std::vector<std::pair<TTarget, std::string>> LegacyStateFiles(const TTarget& target);

struct TState {
    SyncPass::TKnownFiles KnownFiles;             // local full paths
    std::unordered_set<std::string> PendingFiles; // local full paths
    // Refused until they change (a file that cannot be read); none in files
    // before version 3.
    std::unordered_set<std::string> RefusedFiles;
    // Stores that may be resumed, by local path (version 3).
    std::unordered_map<std::string, SyncPass::TResumeRecord> Resumable;
    // Files this program stored, by local path, with the size and time
    // (seconds since 1970 as a file time, 0: not asked) of the server's copy
    // right after. None in files before version 4: a file of an older state
    // is not known to be ours.
    SyncPass::TKnownFiles SentFiles;
    platform::TFileTime LastPassStart = 0; // start of the last completed pass, UTC
    // Whose state it is, as its file names it (none in a file of version 1).
    std::optional<TTarget> Target;

    // What the passes learned; the target is not compared.
    bool operator==(const TState& other) const;
};

// "" when folder may hold states, else the sentence that refuses it: it
// belongs to another user, or others may write it (a folder of mode 1777
// would let them plant or swap files). Thread-safe.
std::string UnsafeStateFolder(const std::string& folder);

struct LoadResult {
    // Unreadable: the folder is refused, or reading failed (Reason says
    // why); the file is left as it is, and reading it again may work.
    enum class EStatus { Absent, Loaded, Bad, Unreadable };
    EStatus Status = EStatus::Absent;
    TState State;       // empty unless Loaded
    std::string Reason; // Bad: what was wrong and where the file went, naming both
    // Loaded: what is worth saying that did not stop the load (a damaged
    // journal, set aside: the state as last written whole is used).
    std::string Warning;
};

struct SaveResult {
    bool Ok = false;
    std::string Message; // when !Ok: what failed, naming the file
};

// What a save holds beside the known and sent files (the pending files, the
// refused files, the resume records), each told apart by a digest: a journal
// record carries a part only when it differs from what was written last.
struct TSideDigests {
    std::uint64_t Pending = 0, Refused = 0, Resumable = 0;
};

// The state files of every target in one folder. Holds no open file: a store
// may be used from any thread, one call at a time per target (the target's
// lock keeps other processes out).
//
// Beside each state file a journal ("<state file>.journal") holds what
// changed since the file was written whole: a save of a state whose changes
// are known (SyncPass::TKnownFiles::ChangesKnown, after a Load or Save by
// this store) appends just those, so its cost follows what changed, not the
// size of the tree; once the journal outgrows JournalLimit the state is
// written whole again and the journal starts afresh. What the journal
// carries: the known and sent files' changes, the last pass start, and the pending
// files, refused files and resume records whole when they changed. A part
// of TState added later must be carried too, or the journal would lose it.
class TStateStore {
public:
    explicit TStateStore(std::string folder);

    // Bytes the journal may hold before a save writes the state whole;
    // 0: half the state file's size, at least 64 KiB.
    std::uint64_t JournalLimit = 0;

    // $XDG_STATE_HOME/wendlemoor, or ~/.local/state/wendlemoor.
    static std::string DefaultFolder();

    const std::string& Folder() const { return folder_; }
    std::string FilePath(const TTarget& target) const;
    std::string JournalPath(const TTarget& target) const { return FilePath(target) + ".journal"; }

    // Absent when no state was ever saved for the target. What lies at the
    // state's name and is no state (truncated, damaged, of another version,
    // a link, a folder) is renamed aside (".bad", ".bad.1", ...: never
    // deleted) and reported as Bad, as is a state written for another target.
    // A link is never followed. A read that fails leaves the file as it is:
    // Unreadable. The journal is applied; one from before the file was last
    // written whole is removed, and a damaged one set aside (Warning), never
    // used. The known files of a Loaded state count as saved.
    LoadResult Load(const TTarget& target) const;

    // Files an older version kept for the target under another name (the
    // state, its journal, the history beside it) are renamed to this
    // version's names, where none is there yet; Load then takes the state
    // as the target's. Done by Load too; the engine calls it before the
    // history is opened. Thread-safe.
    void TakeOver(const TTarget& target) const;

    // Appends the changes to the journal and syncs it; or writes a sibling
    // file, syncs it, renames it over the old one, syncs the folder (made
    // with mode 0700 when missing) and removes the journal. On failure the
    // state stays as it was: a crash or power loss at any moment leaves the
    // previous or the new state. The caller marks the known files saved
    // (ChangesSaved) when it worked.
    SaveResult Save(const TTarget& target, const TState& state);

    // What a pass found of the target's server that later passes start
    // with: it takes no commands sent ahead. Beside the state file
    // ("<state file>.server"), written once; a file that cannot be read or
    // written costs a later pass only the finding again.
    bool OneCommandAtATime(const TTarget& target) const;
    void RememberOneCommandAtATime(const TTarget& target) const;

private:
    // Where a target's journal stands, as this store last wrote or read it.
    struct TJournalPlace {
        std::uint64_t StateLength = 0; // the state file it belongs to
        std::uint32_t StateChecksum = 0;
        platform::TFileStamp State;
        bool Exists = false;
        std::uint64_t End = 0; // where the next record goes
        platform::TFileStamp Journal;
        TSideDigests Written; // what the journal's next record compares with
    };
    // 0 or an errno value; platform::kNotTheSameFile when the files are no
    // longer as place says.
    int append(TJournalPlace& place, const std::string& statePath, const std::string& record);

    std::string folder_;
    mutable std::mutex journalsMutex_;
    mutable std::map<std::string, TJournalPlace> journals_; // by state file name
    // The older targets whose states were taken over, by state file name.
    mutable std::map<std::string, TTarget> takenOver_;
};

// The encoded form (naming state.Target, empty fields when none),
// exposed for tests and the benchmark; Save names the target it saves for.
std::string Encode(const TState& state);
// Empty on success, else why the bytes are not a state (without a file name).
std::string Decode(const std::string& bytes, TState& state);

} // namespace SyncState

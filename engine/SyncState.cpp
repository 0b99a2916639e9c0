/*
 * Keeps one state file per target, with a journal beside it that takes the changes of later saves
 * until a whole write is due. Load checks the folder, renames files kept under older names,
 * decodes the state, applies the journal and notes in journals_ where the next record goes. Save
 * appends there when it has such a note and the state knows its changes; otherwise it writes the
 * file whole, removes the journal and makes a new note. So the first save of a target through a
 * new store writes whole unless a Load came before it. journalsMutex_ guards journals_ and
 * takenOver_, both keyed by state file name.
 */
#include "engine/SyncState.h"

#include "engine/SyncStateCodec.h"

#include "platform/ConfigPath.h"
#include "platform/FileIdentity.h"
#include "platform/FileIo.h"
#include "platform/Paths.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace SyncState {

using namespace detail;

namespace {

// --- Files ------------------------------------------------------------------

std::string errorText(int err) {
    return std::strerror(err);
}

// Renames a bad file aside under the first free name; returns that name, or
// "" with err set.
std::string setAside(const std::string& path, int& err) {
    // Tries ".bad", then ".bad.1" up to ".bad.999". Only a name already taken moves on to the
    // next; any other error ends the search at once, since another name would not cure it.
    for (int n = 0; n < 1000; ++n) {
        const std::string aside = path + ".bad" + (n ? "." + std::to_string(n) : "");
        err = platform::RenameToFreeName(path, aside);
        if (err == EEXIST)
            continue;
        return err == 0 ? aside : std::string();
    }
    err = EEXIST;
    return {};
}

} // namespace

bool TState::operator==(const TState& other) const {
    return LastPassStart == other.LastPassStart && PendingFiles == other.PendingFiles &&
           RefusedFiles == other.RefusedFiles && Resumable == other.Resumable &&
           KnownFiles == other.KnownFiles && SentFiles == other.SentFiles;
}

namespace {

// Names a target in messages, such as "ann@host:22/www/ from /home/ann/site/".
std::string describe(const TTarget& t) {
    return t.User + "@" + t.Host + t.RemoteFolder + " from " + t.LocalFolder;
}

} // namespace

TStateStore::TStateStore(std::string folder) : folder_(std::move(folder)) {
    // FilePath adds its own delimiter, so "/a/b//" is kept as "/a/b". The size test leaves a lone
    // "/" standing.
    while (folder_.size() > 1 && platform::IsPathDelimiter(folder_, folder_.size() - 1))
        folder_.pop_back();
}

std::string TStateStore::DefaultFolder() {
    return platform::StateFolder();
}

std::string TStateStore::FilePath(const TTarget& target) const {
    return folder_ + platform::PathDelim + StateFileName(target);
}

std::string UnsafeStateFolder(const std::string& folder) {
    // The answer is a phrase that follows the folder's name in the sentence below; an empty one
    // means the folder is accepted.
    const std::string why = platform::OthersMayWrite(folder);
    if (why.empty())
        return {};
    return "The state folder " + folder + " " + why + ": make it yours alone (chmod 700 " + folder +
           ")";
}

void TStateStore::TakeOver(const TTarget& target) const {
    const std::string path = FilePath(target);
    // A state already under this version's name wins, and older files are then left where they
    // are.
    if (platform::NameExists(path))
        return;
    // The first older state that exists and can be renamed is taken; a failed rename goes on to
    // the next candidate.
    for (const auto& [old, name] : LegacyStateFiles(target)) {
        const std::string oldPath = folder_ + platform::PathDelim + name;
        if (!platform::NameExists(oldPath) || platform::RenameToFreeName(oldPath, path) != 0)
            continue;
        // Cuts the six characters of ".state", so "a.state" gives "a", to which "a.log" and
        // "a.state.journal" are built again. Both names must end in ".state" for this to hold.
        auto base = [](const std::string& state) { return state.substr(0, state.size() - 6); };
        // These follow only once the state itself has moved. A rename that fails here is passed
        // over, as the state is already in place.
        for (const char* tail : {".state.journal", ".log", ".log.1"})
            if (platform::NameExists(base(oldPath) + tail))
                platform::RenameToFreeName(base(oldPath) + tail, base(path) + tail);
        std::lock_guard lock(journalsMutex_);
        // Load looks this up to accept a file that still names the old target. It stays in the
        // store, so a Load long after an earlier TakeOver finds it too.
        takenOver_[StateFileName(target)] = old;
        return;
    }
}

LoadResult TStateStore::Load(const TTarget& target) const {
    LoadResult result;
    const std::string path = FilePath(target);
    // Comes before TakeOver, so nothing is renamed or read in a refused folder.
    if (std::string why = UnsafeStateFolder(folder_); !why.empty()) {
        result.Status = LoadResult::EStatus::Unreadable;
        result.Reason = std::move(why);
        return result;
    }
    // Must come before the read, which would otherwise find nothing under the new name and report
    // Absent.
    TakeOver(target);
    std::optional<TTarget> takenOver;
    {
        // Copied out under the lock, because calls for other targets may change the map while this
        // one reads files.
        std::lock_guard lock(journalsMutex_);
        if (const auto it = takenOver_.find(StateFileName(target)); it != takenOver_.end())
            takenOver = it->second;
    }
    std::string bytes;
    platform::TReadOptions how;
    how.NoFollow = true;
    how.RegularOnly = true;
    int err = platform::ReadWholeFile(path, bytes, how);
    std::string why;
    if (err == ELOOP) {
        why = "is a symbolic link, which is never followed";
    } else if (err == platform::kNotRegularFile) {
        why = "is not a regular file";
    } else if (err == ENOENT || err == ENOTDIR) {
        // First use of the target; or the folder is no folder, so no state
        // can be there (its saves fail and say so). A journal without its
        // file has nothing to apply to.
        if (err == ENOENT)
            platform::RemoveFile(path + ".journal");
        // Status is still Absent and the state empty, so the caller starts from nothing.
        return result;
    } else if (err != 0) {
        // Too many open files, an I/O error, no permission: the bytes may be
        // a good state, so they stay where they are for the next read.
        result.Status = LoadResult::EStatus::Unreadable;
        result.Reason = "The state file " + path + " cannot be read (" + errorText(err) + ")";
        return result;
    } else {
        why = Decode(bytes, result.State);
        // A copy of another target's file would pass its files off as sent.
        if (why.empty() && result.State.Target && !(*result.State.Target == target) &&
            !(takenOver && *result.State.Target == *takenOver))
            why = "was written for another target (" + describe(*result.State.Target) + ")";
    }
    const std::string journal = path + ".journal";
    if (why.empty()) {
        TJournalPlace place;
        // Length and checksum of the bytes just read tie the journal to this very content:
        // readJournal gets them and can tell a journal of an earlier file as stale.
        const TBinding bound = bindingOf(bytes);
        place.StateLength = bound.Length;
        place.StateChecksum = bound.Checksum;
        platform::StampOf(path, place.State);
        std::string changes;
        const int jerr = platform::ReadWholeFile(journal, changes, how);
        std::string damage;
        bool journalCurrent = true;
        if (jerr == ELOOP) {
            damage = "is a symbolic link, which is never followed";
        } else if (jerr == platform::kNotRegularFile) {
            damage = "is not a regular file";
        } else if (jerr != 0 && jerr != ENOENT) {
            // The changes may be sound: left for the next read, as the file is.
            result.State = TState{};
            // The file itself decoded well, but without its journal it may be behind, so the state
            // is emptied rather than handed out as current.
            result.Status = LoadResult::EStatus::Unreadable;
            result.Reason =
                "The state file's journal " + journal + " cannot be read (" + errorText(jerr) + ")";
            return result;
        } else if (jerr == 0) {
            const TJournalRead read = readJournal(changes, bound, result.State);
            if (read.Status == TJournalRead::EStatus::Stale) {
                platform::RemoveFile(journal); // its changes are in the file already
            } else if (read.Status == TJournalRead::EStatus::Damaged) {
                damage = read.Why;
            } else if (platform::StampOf(journal, place.Journal) == 0) {
                // Set only for a journal that was read whole and stamped. For a missing, stale or
                // damaged one it stays false, and the next append starts a new journal.
                place.Exists = true;
                place.End = read.End;
                journalCurrent = read.Current;
            }
        }
        if (!damage.empty()) {
            result.Warning = "The state file's journal " + journal + " " + damage;
            int aerr = 0;
            if (const std::string aside = setAside(journal, aerr); !aside.empty())
                result.Warning += "; it was set aside as " + aside;
            else
                result.Warning += "; it could not be set aside (" + errorText(aerr) + ")";
            result.Warning += ", and the state as last written whole is used";
        }
        result.Status = LoadResult::EStatus::Loaded;
        // Replaces what the file named: nothing in a version 1 file, the old target in one taken
        // over.
        result.State.Target = target;
        // From here on the two sets count changes against what is on disk, which lets the next
        // Save append just those.
        result.State.KnownFiles.ChangesSaved();
        result.State.SentFiles.ChangesSaved();
        // Taken after the journal was applied, so the next record is compared with file and
        // journal together.
        place.Written = sideDigests(result.State);
        std::lock_guard lock(journalsMutex_);
        // A file or journal of an older version is written whole, in this
        // one, first.
        // A file taken over names its old target: it is written whole too.
        if (getFixed(bytes, 8, 4) == kVersion && journalCurrent && !takenOver)
            journals_[StateFileName(target)] = place;
        else
            journals_.erase(StateFileName(target));
        return result;
    }
    // Drops whatever Decode filled in before it refused the bytes.
    result.State = TState{};
    result.Status = LoadResult::EStatus::Bad;
    result.Reason = "The state file " + path + " " + why;
    if (const std::string aside = setAside(path, err); !aside.empty())
        result.Reason += "; it was set aside as " + aside;
    else
        result.Reason += "; it could not be set aside (" + errorText(err) + ")";
    // Its changes belong to it, and go with it.
    if (platform::NameExists(journal)) {
        if (const std::string aside = setAside(journal, err); !aside.empty())
            result.Reason += ", its journal as " + aside;
    }
    std::lock_guard lock(journalsMutex_);
    // Without an entry the next Save writes the file whole instead of appending to a journal whose
    // state has gone.
    journals_.erase(StateFileName(target));
    return result;
}

int TStateStore::append(TJournalPlace& place, const std::string& statePath,
                        const std::string& record) {
    // Device, index and size must match what this store last read or wrote. A file replaced by
    // another process fails this, and the caller then writes the state whole.
    platform::TFileStamp now;
    if (platform::StampOf(statePath, now) != 0 || now.Device != place.State.Device ||
        now.Index != place.State.Index || now.Size != place.StateLength)
        return platform::kNotTheSameFile;
    const std::string journal = statePath + ".journal";
    if (!place.Exists) {
        platform::TAtomicWrite how;
        how.CreateMode = 0600;
        // Header and first record go in one atomic write, so a new journal appears with both or
        // not at all.
        const std::string data = journalHeader({place.StateLength, place.StateChecksum}) + record;
        if (const int err = platform::WriteFileAtomically(journal, data, how))
            return err;
        if (const int err = platform::StampOf(journal, place.Journal))
            return err;
        place.Exists = true;
        place.End = data.size();
        return 0;
    }
    // A record cut by a crash or a failed write goes first.
    if (const int err = platform::WriteLogAt(journal, place.Journal, place.End, record))
        return err;
    // Moves only after the write succeeded, so End does not count a record that failed.
    place.End += record.size();
    return 0;
}

SaveResult TStateStore::Save(const TTarget& target, const TState& state) {
    SaveResult result;
    const std::string name = StateFileName(target);
    const std::string path = folder_ + platform::PathDelim + name;
    if (const int err = platform::ForceDirectories(folder_, 0700)) {
        result.Message = "Cannot write the state file " + path + ": its folder cannot be made (" +
                         errorText(err) + ")";
        return result;
    }
    // Checked after the folder is made, so one that already existed and that others may write is
    // refused too.
    if (const std::string why = UnsafeStateFolder(folder_); !why.empty()) {
        result.Message = "Cannot write the state file " + path + ": " + why;
        return result;
    }
    // Copies left by saves of processes that died mid-write.
    platform::RemoveDeadAtomicCopies(path);
    // The journal needs this as well, since append creates it by an atomic write.
    platform::RemoveDeadAtomicCopies(path + ".journal");
    // Held to the end of the function: saves through one store run one after another, even for
    // different targets, and the entry found below stays valid.
    std::lock_guard lock(journalsMutex_);
    const auto known = journals_.find(name);
    const TSideDigests side = sideDigests(state);
    if (state.KnownFiles.ChangesKnown() && state.SentFiles.ChangesKnown() &&
        known != journals_.end()) {
        const std::string record = journalRecord(state, side, known->second.Written);
        // With a state file of 1,000,000 bytes the limit is 500,000; with 100,000 bytes half would
        // be 50,000, so 65,536 applies.
        const std::uint64_t limit =
            JournalLimit != 0 ? JournalLimit
                              : std::max<std::uint64_t>(64 * 1024, known->second.StateLength / 2);
        // A journal not yet made counts as its header, which append will write before the record.
        const std::uint64_t used =
            known->second.Exists ? known->second.End : std::uint64_t(kJournalHeaderSize);
        // A journal that failed is no reason to fail: the whole write replaces it.
        if (used + record.size() <= limit && append(known->second, path, record) == 0) {
            // The next record leaves out the parts whose digests still match these.
            known->second.Written = side;
            result.Ok = true;
            return result;
        }
    }
    platform::TAtomicWrite how;
    how.CreateMode = 0600;
    const std::string bytes = encode(state, target);
    // On failure the journal and its entry are left alone, as they still belong to the old file.
    if (const int err = platform::WriteFileAtomically(path, bytes, how)) {
        result.Message = "Cannot write the state file " + path + ": " + errorText(err);
        return result;
    }
    // The changes it held are in the file now; one left by a crash here is
    // recognised as older and dropped at the next load.
    platform::RemoveFile(path + ".journal");
    // Exists starts false, so the next append creates a journal bound to the file just written.
    TJournalPlace place;
    const TBinding bound = bindingOf(bytes);
    place.StateLength = bound.Length;
    place.StateChecksum = bound.Checksum;
    place.Written = side;
    // Without a stamp append could not recognise the file later, so the entry goes and the next
    // save writes whole again. This save still succeeded.
    if (platform::StampOf(path, place.State) == 0)
        journals_[name] = place;
    else
        journals_.erase(name);
    result.Ok = true;
    return result;
}

// --- What was found of the server ------------------------------------------

namespace {

// Shared by writer and reader: changing the text makes notes already on disk count as absent.
constexpr std::string_view kOneAtATime = "one command at a time\n";

} // namespace

bool TStateStore::OneCommandAtATime(const TTarget& target) const {
    std::string text;
    platform::TReadOptions small;
    small.RegularOnly = true;
    // The expected text is 22 bytes with its newline, well below this, and it must match exactly;
    // anything else answers false.
    small.MaxBytes = 64;
    return platform::ReadWholeFile(FilePath(target) + ".server", text, small) == 0 &&
           text == kOneAtATime;
}

void TStateStore::RememberOneCommandAtATime(const TTarget& target) const {
    platform::WriteFileAtomically(FilePath(target) + ".server", kOneAtATime);
}

} // namespace SyncState

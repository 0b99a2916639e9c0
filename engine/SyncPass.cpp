#include "engine/SyncPass.h"

#include "platform/Paths.h"
#include "platform/ShownText.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace SyncPass {

namespace {

// A relative local name as a remote path: the server's delimiter is "/"
// whatever the local system's is.
std::string RemoteName(std::string relative) {
    if constexpr (platform::PathDelim != '/')
        std::replace(relative.begin(), relative.end(), platform::PathDelim, '/');
    return relative;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

bool HasControlCharacter(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

std::string EscapeControlCharacters(const std::string& s) {
    return platform::EscapeControlCharacters(s);
}

std::string NormalRemoteFolder(const std::string& folder) {
    std::string text = folder;
    std::replace(text.begin(), text.end(), '\\', '/');
    const bool absolute = text.empty() || text[0] == '/';
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('/', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(at, end - at);
        if (part == "..") {
            // The server would stay at its root, or curl would make the path
            // relative to the login folder: neither is what the field says.
            if (parts.empty())
                throw std::invalid_argument(
                    "The remote folder " + EscapeControlCharacters(folder) + " leads above " +
                    (absolute ? "the server's root folder" : "the login folder") +
                    "; nothing was sent");
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (const std::string& part : parts)
        out += part + "/";
    return out.empty() ? "./" : out;
}

void CheckHostField(const std::string& host) {
    if (host.find('@') != std::string::npos)
        throw std::invalid_argument(
            "The host field holds a user name or password before \"@\": put them in the "
            "username and password fields; nothing was sent");
}

void TSyncPass::ResetFirstPass() {
    PassStart = platform::DateTimeToFileTime(platform::Date());
    FirstSearch = true;
}

void TSyncPass::BeginPass(const std::string& localFolder, const std::string& remoteFolder,
                          platform::TFileTime now, const std::string& target) {
    FileCount = 0;
    WithheldCount = 0;
    PreviousPassStart = PassStart;
    PassStart = now;
    SendList.clear();
    // A pass that was neither completed nor aborted has nothing left to undo.
    undo_.clear();
    localFolder_ = platform::IncludeTrailingPathDelimiter(platform::ExpandFileName(localFolder));
    std::string remote = remoteFolder;
    if (remote.empty() || remote.back() != '/')
        remote.push_back('/');
    // A corrected field is a reason to try what it made fail.
    if ((remote != remoteFolder_ || target != target_) && !RefusedFiles.empty()) {
        PendingFiles.insert(RefusedFiles.begin(), RefusedFiles.end());
        StateChanged = true;
        RefusedFiles.clear();
    }
    remoteFolder_ = std::move(remote);
    target_ = target;
    remoteFolderSendable_ = !HasControlCharacter(remoteFolder_);
    trackSeen_ = !PendingFiles.empty() || !RefusedFiles.empty();
    seen_.clear();
    owedFolders_.clear();
    owedAsked_ = false;
    for (const auto* set : {&PendingFiles, &RefusedFiles})
        for (const std::string& path : *set)
            owedFolders_.insert(path.substr(0, path.rfind(platform::PathDelim) + 1));
    if (++passMark_ == 0) // after 2^32 passes: 0 means "loaded, not seen yet"
        passMark_ = 1;
    notSearched_.clear();
}

std::optional<std::string> TSyncPass::relativeUnder(const std::string& folder) const {
    std::string f = platform::IncludeTrailingPathDelimiter(folder);
    if (!startsWith(f, localFolder_)) {
        // The search may report the folder as typed ("site/../site/img").
        f = platform::IncludeTrailingPathDelimiter(platform::ExpandFileName(f));
        if (!startsWith(f, localFolder_))
            return std::nullopt;
    }
    return f.substr(localFolder_.size());
}

std::string TSyncPass::RelativeFolder(const std::string& folder) const {
    if (auto rel = relativeUnder(folder))
        return *rel;
    return platform::ExtractRelativePath(localFolder_,
                                         platform::IncludeTrailingPathDelimiter(folder));
}

void TSyncPass::recordKnown(TKnownFiles::TSlot slot, const std::string& name,
                            const TKnownFile& seen) {
    const TKnownFile* was = KnownFiles.At(slot);
    if (was == nullptr) {
        StateChanged = true;
        const TKnownFiles::TSlot added = KnownFiles.Put(slot, name, seen);
        KnownFiles.MarkSeen(added, passMark_);
        undo_.push_back({added, TKnownFile{}, true});
        return;
    }
    KnownFiles.MarkSeen(slot, passMark_);
    // Unchanged files of an unchanged tree leave no trace in the undo log.
    if (*was == seen)
        return;
    undo_.push_back({slot, *was, false});
    KnownFiles.Put(slot, name, seen);
    StateChanged = true;
}

bool TSyncPass::owedIn(const std::string& folder) {
    if (!owedAsked_ || folder != owedFolderAsked_) {
        owedAsked_ = true;
        owedFolderAsked_ = folder;
        std::string key = folder;
        if (key.empty() || key.back() != platform::PathDelim)
            key.push_back(platform::PathDelim);
        owedHere_ = owedFolders_.count(key) != 0;
    }
    return owedHere_;
}

std::vector<std::string> TSyncPass::EntryFound(const std::string& folder,
                                               const platform::TSearchRec& entry) {
    std::vector<std::string> lines;
    // A folder without owner-write permission carries the read-only flag and
    // passes the attribute test; only files are ever sent.
    if ((entry.Attr & platform::faDirectory) != 0)
        return lines;
    ++FileCount;

    // Full-precision UTC time: the packed local time of the search record
    // rounds to 2 s and repeats an hour when the clocks go back.
    const TKnownFile seen{entry.FindData.ftLastWriteTime, entry.Size};
    const TKnownFiles::TSlot slot = KnownFiles.Look(folder, entry.Name);
    const TKnownFile* was = KnownFiles.At(slot);
    const bool known = was != nullptr;
    // A recorded time or size that differs catches a file replaced by an
    // older copy, and a write stamped by a coarse clock just before PassStart.
    bool changed = seen.LastWrite > PreviousPassStart || (!known && !FirstSearch) ||
                   (known && !(*was == seen));
    if (RemoteTree) {
        // The server's copy decides: missing, of another size, older than
        // the local file (or of another time where times are kept).
        const auto rel = relativeUnder(folder);
        // The tree names files with "/", the local side with its own separator.
        std::string key = rel ? *rel + entry.Name : std::string();
        if constexpr (platform::PathDelim != '/')
            std::replace(key.begin(), key.end(), platform::PathDelim, '/');
        const auto remote = rel ? RemoteTree->find(key) : RemoteTree->end();
        const std::int64_t local = seen.LastWrite / 1'000'000'000;
        const std::int64_t there = remote == RemoteTree->end() ? 0 : remote->second.Modify;
        const bool differs = remote == RemoteTree->end() || remote->second.Size != seen.Size ||
                             (there != 0 && local > there + TimeSlack) ||
                             (CompareTimes && there != 0 && there != local);
        changed = differs || (!FirstSearch && changed);
    } else if (FirstSearch && FirstRule == TFirstRule::frAll) {
        changed = true;
    }
    const bool owedHere = trackSeen_ && owedIn(folder);
    // The full path is built only for an entry that something is done with.
    if (changed || owedHere) {
        pathBuf_.assign(folder);
        if (pathBuf_.empty() || pathBuf_.back() != platform::PathDelim)
            pathBuf_.push_back(platform::PathDelim);
        pathBuf_ += entry.Name;
    }
    bool owed = false;
    if (owedHere) {
        owed = PendingFiles.count(pathBuf_) != 0;
        if (owed || RefusedFiles.count(pathBuf_) != 0)
            seen_.insert(pathBuf_);
    }
    if (changed && !RefusedFiles.empty())
        RefusedFiles.erase(pathBuf_); // written again: worth another try

    if (changed || owed) {
        if (auto rel = relativeUnder(folder)) {
            const std::string relName = *rel + entry.Name;
            if (relName.find_first_of("\r\n") != std::string::npos) {
                // An FTP command line cannot carry it; say so instead of
                // failing the store on every pass.
                lines.push_back("not sent, the name holds a line break : " +
                                EscapeControlCharacters(relName));
                ++WithheldCount;
                erasePending(pathBuf_);
                // Kept as refused: every later pass still owes it (startstop too).
                if (RefusedFiles.insert(pathBuf_).second)
                    StateChanged = true;
            } else if (HasControlCharacter(relName)) {
                lines.push_back("not sent, the name holds a control character : " +
                                EscapeControlCharacters(relName));
                ++WithheldCount;
                erasePending(pathBuf_);
                if (RefusedFiles.insert(pathBuf_).second)
                    StateChanged = true;
            } else if (!remoteFolderSendable_) {
                lines.push_back("not sent, the remote folder holds a control character : " +
                                relName);
                ++WithheldCount;
                erasePending(pathBuf_);
                RefusedFiles.insert(pathBuf_);
            } else {
                SendList.push_back({pathBuf_, remoteFolder_ + RemoteName(relName), relName,
                                    entry.FindData.dev, entry.FindData.ino});
                lines.push_back((changed ? "changed : " : kPendingLine) + relName);
            }
        } else {
            // Never build a remote path that climbs out of the remote folder.
            lines.push_back("outside the local folder, not sent : " +
                            EscapeControlCharacters(pathBuf_));
            ++WithheldCount;
        }
    }

    recordKnown(slot, entry.Name, seen);
    return lines;
}

void TSyncPass::FolderNotSearched(const std::string& folder) {
    notSearched_.push_back(platform::IncludeTrailingPathDelimiter(folder));
}

bool TSyncPass::inFolderNotSearched(const std::string& path) const {
    for (const std::string& folder : notSearched_)
        if (startsWith(path, folder))
            return true;
    return false;
}

void TSyncPass::forgetUnseen() {
    // Not found by this pass: no undo record points at it. A folder the
    // search could not list keeps all it holds, below it too.
    std::string path;
    const std::size_t gone = KnownFiles.ForgetUnseen(
        passMark_,
        [this](std::string_view folder) {
            for (const std::string& f : notSearched_)
                if (startsWith(folder, f))
                    return true;
            return false;
        },
        [this, &path](std::string_view folder, std::string_view name) {
            if (PendingFiles.empty())
                return false;
            path.assign(folder).append(name);
            return PendingFiles.count(path) != 0;
        });
    if (gone != 0)
        StateChanged = true;
}

void TSyncPass::SearchCompleted() {
    if (trackSeen_) {
        // What lies in a folder the search could not list is not gone: it
        // stays owed (or refused) until the folder is read again.
        auto prune = [this](std::unordered_set<std::string>& set) {
            for (auto it = set.begin(); it != set.end();) {
                if (seen_.count(*it) || inFolderNotSearched(*it)) {
                    ++it;
                } else {
                    it = set.erase(it);
                    StateChanged = true;
                }
            }
        };
        prune(PendingFiles);
        prune(RefusedFiles);
        std::unordered_set<std::string>().swap(seen_);
    }
    // After the pending files: what is owed no more is not kept for them.
    forgetUnseen();
}

void TSyncPass::ResetReconnectWait() {
    retryDelay_ = std::chrono::milliseconds{0};
    nextConnectAllowed_ = 0;
    // A Start (or another login) tries what the causes hold back at once.
    for (auto& [kind, t] : StoreTroubles)
        t.NextTry = 0;
}

void TSyncPass::PassAborted() {
    // Newest first, so a path changed twice ends with its oldest record and a
    // path new to this pass is erased after its later changes are undone.
    for (auto u = undo_.rbegin(); u != undo_.rend(); ++u) {
        if (u->wasNew)
            KnownFiles.EraseAt(u->slot);
        else
            KnownFiles.Put(u->slot, {}, u->previous);
    }
    std::vector<UndoRecord>().swap(undo_);
    SendList.clear();
    // The next BeginPass makes this the PreviousPassStart again.
    PassStart = PreviousPassStart;
}

void TSyncPass::PassCompleted() {
    // Release the log's storage too: a first pass logs every file.
    std::vector<UndoRecord>().swap(undo_);
    FileCount = 0;
    FirstSearch = false;
}

int TSyncPass::PauseMs() const {
    const std::int64_t ms = std::max<std::int64_t>(1000, 2 * std::int64_t{FileCount});
    return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

void TSyncPass::markOwed(const std::string& path) {
    if (PendingFiles.insert(path).second)
        StateChanged = true;
}

void TSyncPass::erasePending(const std::string& path) {
    if (!PendingFiles.empty() && PendingFiles.erase(path) != 0)
        StateChanged = true;
}

} // namespace SyncPass

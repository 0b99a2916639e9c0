#include "app/SyncPass.h"

#include "platform/Paths.h"

#include <algorithm>
#include <climits>

namespace SyncPass {

namespace {

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

platform::TFileTime toFileTime(std::chrono::nanoseconds d) {
    return static_cast<platform::TFileTime>(d.count());
}

} // namespace

void TSyncPass::ResetFirstPass() {
    PassStart = platform::DateTimeToFileTime(platform::Date());
    FirstSearch = true;
}

void TSyncPass::BeginPass(const std::string& localFolder, const std::string& remoteFolder,
                          platform::TFileTime now) {
    FileCount = 0;
    PreviousPassStart = PassStart;
    PassStart = now;
    SendList.clear();
    // A pass that was neither completed nor aborted has nothing left to undo.
    undo_.clear();
    localFolder_ = platform::IncludeTrailingPathDelimiter(platform::ExpandFileName(localFolder));
    remoteFolder_ = remoteFolder;
    if (remoteFolder_.empty() || remoteFolder_.back() != '/')
        remoteFolder_.push_back('/');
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

void TSyncPass::recordKnown(std::unordered_map<std::string, TKnownFile>::iterator it,
                            const TKnownFile& seen) {
    if (it == KnownFiles.end()) {
        auto inserted = KnownFiles.emplace(pathBuf_, seen).first;
        undo_.push_back({&inserted->first, TKnownFile{}, true});
        return;
    }
    // Unchanged files of an unchanged tree leave no trace in the undo log.
    if (it->second.LastWrite == seen.LastWrite && it->second.Size == seen.Size)
        return;
    undo_.push_back({&it->first, it->second, false});
    it->second = seen;
}

std::vector<std::string> TSyncPass::EntryFound(const std::string& folder,
                                               const platform::TSearchRec& entry) {
    std::vector<std::string> lines;
    ++FileCount;

    pathBuf_.assign(folder);
    if (pathBuf_.empty() || pathBuf_.back() != '/')
        pathBuf_.push_back('/');
    pathBuf_ += entry.Name;

    // Full-precision UTC time: the packed local time of the search record
    // rounds to 2 s and repeats an hour when the clocks go back.
    const TKnownFile seen{entry.FindData.ftLastWriteTime, entry.Size};
    const auto it = KnownFiles.find(pathBuf_);
    const bool known = it != KnownFiles.end();
    // A recorded time or size that differs catches a file replaced by an
    // older copy, and a write stamped by a coarse clock just before PassStart.
    const bool changed =
        seen.LastWrite > PreviousPassStart || (!known && !FirstSearch) ||
        (known && (it->second.LastWrite != seen.LastWrite || it->second.Size != seen.Size));
    const bool owed = !changed && !PendingFiles.empty() && PendingFiles.count(pathBuf_) != 0;

    if (changed || owed) {
        if (auto rel = relativeUnder(folder)) {
            const std::string relName = *rel + entry.Name;
            if (relName.find_first_of("\r\n") != std::string::npos) {
                // An FTP command line cannot carry it; say so instead of
                // failing the store on every pass.
                lines.push_back("not sent, the name holds a line break : " + relName);
            } else {
                SendList.push_back({pathBuf_, remoteFolder_ + relName});
                lines.push_back((changed ? "changed : " : "pending : ") + relName);
            }
        } else {
            // Never build a remote path that climbs out of the remote folder.
            lines.push_back("outside the local folder, not sent : " + pathBuf_);
        }
    }

    recordKnown(it, seen);
    return lines;
}

void TSyncPass::PassAborted() {
    // Newest first, so a path changed twice ends with its oldest record and a
    // path new to this pass is erased after its later changes are undone.
    for (auto u = undo_.rbegin(); u != undo_.rend(); ++u) {
        auto it = KnownFiles.find(*u->path);
        if (u->wasNew)
            KnownFiles.erase(it);
        else
            it->second = u->previous;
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
    PendingFiles.insert(path);
}

std::uint64_t TSyncPass::Upload(ftp::TFtpClient& client, const TAddMessage& addMessage,
                                platform::TFileTime now) {
    if (SendList.empty())
        return 0;
    addMessage("Sending " + std::to_string(SendList.size()) + " files", 1);
    client.Passive = true;

    if (retryDelay_.count() > 0 && now < nextConnectAllowed_) {
        const auto waitS = (nextConnectAllowed_ - now + 999'999'999) / 1'000'000'000;
        addMessage("Waiting " + std::to_string(waitS) + " s before connecting again, " +
                       std::to_string(SendList.size()) + " files pending",
                   1);
        for (const auto& e : SendList)
            markOwed(e.LocalFileName);
        return 0;
    }

    const auto connectStarted = std::chrono::steady_clock::now();
    if (!client.Connect()) {
        addMessage(client.ErrorMessage(), 2);
        for (const auto& e : SendList)
            markOwed(e.LocalFileName);
        retryDelay_ =
            retryDelay_.count() == 0 ? RetryDelayMin : std::min(retryDelay_ * 2, RetryDelayMax);
        // Count the wait from the failure, not from the attempt: a connect
        // can take the whole time-out.
        const auto failedAt = now + toFileTime(std::chrono::steady_clock::now() - connectStarted);
        nextConnectAllowed_ = failedAt + toFileTime(retryDelay_);
        return 0;
    }
    retryDelay_ = std::chrono::milliseconds{0};

    std::uint64_t errors = 0;
    client.Binary = true;
    if (!client.TypeSet()) {
        // Storing in text mode would alter the files: send nothing this time.
        addMessage(client.ErrorMessage(), 2);
        for (const auto& e : SendList)
            markOwed(e.LocalFileName);
        errors = SendList.size();
    } else {
        for (const auto& e : SendList) {
            client.LocalFileName = e.LocalFileName;
            client.HostFileName = e.HostFileName;
            if (client.Put()) {
                PendingFiles.erase(e.LocalFileName);
                continue;
            }
            addMessage(client.ErrorMessage(), 2);
            ++errors;
            // A 5xx on a live connection is the server's lasting refusal (no
            // such folder, no permission): left until the file is written
            // again. Anything else may pass, so the file stays owed.
            const int code = client.LastResponseCode();
            if (code >= 500 && code <= 599 && client.Connected())
                PendingFiles.erase(e.LocalFileName);
            else
                markOwed(e.LocalFileName);
        }
    }

    client.Quit();
    if (client.Connected())
        client.Abort();
    addMessage("Sending done, " + std::to_string(errors) + " errors", 1);
    return errors;
}

} // namespace SyncPass

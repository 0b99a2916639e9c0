#include "engine/SyncPass.h"

#include "platform/Paths.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <stdexcept>
#include <thread>

namespace SyncPass {

namespace {

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

platform::TFileTime toFileTime(std::chrono::nanoseconds d) {
    return static_cast<platform::TFileTime>(d.count());
}

// On a live connection a 5xx is the server's lasting refusal (no such
// folder, no permission); the client's own refusal (a name it cannot send, a
// file it cannot read) lasts too. Neither passes by itself; anything else may.
bool LastingRefusal(const ftp::TFtpClient& client) {
    const int code = client.LastResponseCode();
    return (client.Connected() && code >= 500 && code <= 599) || client.RefusedBeforeSending();
}

} // namespace

bool HasControlCharacter(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

std::string EscapeControlCharacters(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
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
        StateChanged = true;
        auto inserted = KnownFiles.emplace(pathBuf_, seen).first;
        undo_.push_back({&inserted->first, TKnownFile{}, true});
        return;
    }
    // Unchanged files of an unchanged tree leave no trace in the undo log.
    if (it->second.LastWrite == seen.LastWrite && it->second.Size == seen.Size)
        return;
    undo_.push_back({&it->first, it->second, false});
    it->second = seen;
    StateChanged = true;
}

std::vector<std::string> TSyncPass::EntryFound(const std::string& folder,
                                               const platform::TSearchRec& entry) {
    std::vector<std::string> lines;
    // A folder without owner-write permission carries the read-only flag and
    // passes the attribute test; only files are ever sent.
    if ((entry.Attr & platform::faDirectory) != 0)
        return lines;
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
    bool owed = false;
    if (trackSeen_) {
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
                erasePending(pathBuf_);
            } else if (HasControlCharacter(relName)) {
                lines.push_back("not sent, the name holds a control character : " +
                                EscapeControlCharacters(relName));
                erasePending(pathBuf_);
            } else if (!remoteFolderSendable_) {
                lines.push_back("not sent, the remote folder holds a control character : " +
                                relName);
                erasePending(pathBuf_);
                RefusedFiles.insert(pathBuf_);
            } else {
                SendList.push_back({pathBuf_, remoteFolder_ + relName, relName});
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

void TSyncPass::SearchCompleted() {
    if (!trackSeen_)
        return;
    auto prune = [this](std::unordered_set<std::string>& set) {
        for (auto it = set.begin(); it != set.end();) {
            if (seen_.count(*it)) {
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

void TSyncPass::ResetReconnectWait() {
    retryDelay_ = std::chrono::milliseconds{0};
    nextConnectAllowed_ = 0;
    waitAnnounced_ = false;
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
    if (PendingFiles.insert(path).second)
        StateChanged = true;
}

void TSyncPass::erasePending(const std::string& path) {
    if (!PendingFiles.empty() && PendingFiles.erase(path) != 0)
        StateChanged = true;
}

void TSyncPass::markRefused(const TSendEntry& entry, const TAddMessage& addMessage) {
    erasePending(entry.LocalFileName);
    RefusedFiles.insert(entry.LocalFileName);
    const std::string& name = entry.RelativeName.empty() ? entry.HostFileName : entry.RelativeName;
    addMessage("refused, not sent until it changes : " + EscapeControlCharacters(name), 1);
}

bool TSyncPass::heldBackByWait(platform::TFileTime now, const TAddMessage& addMessage) {
    if (retryDelay_.count() == 0 || now >= nextConnectAllowed_) {
        waitAnnounced_ = false;
        return false;
    }
    // Said once per wait: a pass every second would repeat it for minutes.
    if (!waitAnnounced_) {
        const auto waitS = (nextConnectAllowed_ - now + 999'999'999) / 1'000'000'000;
        addMessage("Waiting " + std::to_string(waitS) + " s before connecting again, " +
                       std::to_string(SendList.size()) + " files pending",
                   1);
        waitAnnounced_ = true;
    }
    for (const auto& e : SendList)
        markOwed(e.LocalFileName);
    lastWaited_ = true;
    return true;
}

void TSyncPass::connectFailed(platform::TFileTime now,
                              std::chrono::steady_clock::time_point started) {
    retryDelay_ =
        retryDelay_.count() == 0 ? RetryDelayMin : std::min(retryDelay_ * 2, RetryDelayMax);
    // Count the wait from the failure, not from the attempt: a connect
    // can take the whole time-out.
    const auto failedAt = now + toFileTime(std::chrono::steady_clock::now() - started);
    nextConnectAllowed_ = failedAt + toFileTime(retryDelay_);
}

std::uint64_t TSyncPass::Upload(ftp::TFtpClient& client, const TAddMessage& addMessage,
                                platform::TFileTime now) {
    lastConnected_ = false;
    lastWaited_ = false;
    if (SendList.empty())
        return 0;
    client.Passive = true;
    if (heldBackByWait(now, addMessage))
        return 0;
    addMessage("Sending " + std::to_string(SendList.size()) + " files", 1);

    const auto connectStarted = std::chrono::steady_clock::now();
    if (!client.Connect()) {
        addMessage(client.ErrorMessage(), 2);
        for (const auto& e : SendList)
            markOwed(e.LocalFileName);
        // A Stop is no reason to wait before the next Start.
        if (!platform::IsCancelled(client.CancelToken))
            connectFailed(now, connectStarted);
        return 0;
    }
    retryDelay_ = std::chrono::milliseconds{0};
    lastConnected_ = true;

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
            // Stopped: nothing new starts; what is left stays owed.
            if (platform::IsCancelled(client.CancelToken)) {
                markOwed(e.LocalFileName);
                ++errors;
                continue;
            }
            client.LocalFileName = e.LocalFileName;
            client.HostFileName = e.HostFileName;
            if (OnStore)
                OnStore(&e);
            const bool stored = client.Put();
            if (OnStore)
                OnStore(nullptr);
            if (stored) {
                erasePending(e.LocalFileName);
                continue;
            }
            addMessage(client.ErrorMessage(), 2);
            ++errors;
            if (LastingRefusal(client))
                markRefused(e, addMessage);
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

std::uint64_t TSyncPass::Upload(const std::vector<ftp::TFtpClient*>& clients,
                                const TAddMessage& addMessage, platform::TFileTime now) {
    if (clients.size() == 1)
        return Upload(*clients.front(), addMessage, now);
    lastConnected_ = false;
    lastWaited_ = false;
    if (SendList.empty() || clients.empty())
        return 0;
    if (heldBackByWait(now, addMessage))
        return 0;
    addMessage("Sending " + std::to_string(SendList.size()) + " files", 1);

    enum class Outcome { NotTaken, Sent, Owed, Refused };
    std::vector<Outcome> outcome(SendList.size(), Outcome::NotTaken);
    std::atomic<std::size_t> next{0};
    std::atomic<int> connected{0};
    const auto connectStarted = std::chrono::steady_clock::now();
    const std::size_t n = std::min(clients.size(), SendList.size());
    std::vector<std::thread> connections;
    for (std::size_t k = 0; k < n; ++k) {
        connections.emplace_back([&, k] {
            ftp::TFtpClient& c = *clients[k];
            const std::string tag = "[" + std::to_string(k + 1) + "] ";
            c.Passive = true;
            if (!c.Connect()) {
                addMessage(tag + c.ErrorMessage(), 2);
                return;
            }
            ++connected;
            c.Binary = true;
            if (c.TypeSet()) {
                for (std::size_t i = next++; i < SendList.size(); i = next++) {
                    if (platform::IsCancelled(c.CancelToken))
                        break; // the rest stays owed
                    const TSendEntry& e = SendList[i];
                    c.LocalFileName = e.LocalFileName;
                    c.HostFileName = e.HostFileName;
                    if (c.Put()) {
                        outcome[i] = Outcome::Sent;
                        continue;
                    }
                    addMessage(tag + c.ErrorMessage(), 2);
                    outcome[i] = LastingRefusal(c) ? Outcome::Refused : Outcome::Owed;
                    // A connection that died leaves the rest to the others.
                    if (!c.Connected())
                        break;
                }
            } else {
                addMessage(tag + c.ErrorMessage(), 2);
            }
            c.Quit();
            if (c.Connected())
                c.Abort();
        });
    }
    for (auto& t : connections)
        t.join();

    if (connected == 0) {
        for (const auto& e : SendList)
            markOwed(e.LocalFileName);
        if (!platform::IsCancelled(clients.front()->CancelToken))
            connectFailed(now, connectStarted);
        return 0;
    }
    retryDelay_ = std::chrono::milliseconds{0};
    lastConnected_ = true;
    // Decided in queue order, so pane 1 keeps the order of SendList.
    std::uint64_t errors = 0;
    for (std::size_t i = 0; i < SendList.size(); ++i) {
        switch (outcome[i]) {
        case Outcome::Sent:
            erasePending(SendList[i].LocalFileName);
            break;
        case Outcome::Refused:
            ++errors;
            markRefused(SendList[i], addMessage);
            break;
        case Outcome::Owed:
        case Outcome::NotTaken: // every connection ended before it
            ++errors;
            markOwed(SendList[i].LocalFileName);
            break;
        }
    }
    addMessage("Sending done, " + std::to_string(errors) + " errors", 1);
    return errors;
}

} // namespace SyncPass

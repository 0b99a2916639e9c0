// What the program does about the server's copies of files it sent: it
// remembers what it sent (SentFiles), leaves alone a copy someone changed
// there since (KeepRemoteChanges), and deletes what it sent once the local
// file is gone (DeleteRemote). Nothing here touches a file it did not send.

#include "engine/SyncPass.h"

#include "platform/FileIdentity.h"
#include "platform/Paths.h"

#include <algorithm>
#include <strings.h>
#include <utility>

namespace SyncPass {

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

bool isSftp(const ftp::TFtpClient& c) {
    return strncasecmp(c.HostName.c_str(), "sftp://", 7) == 0;
}

std::string remoteName(std::string relative) {
    if constexpr (platform::PathDelim != '/')
        std::replace(relative.begin(), relative.end(), platform::PathDelim, '/');
    return relative;
}

const std::string& shownName(const TSendEntry& e) {
    return e.RelativeName.empty() ? e.HostFileName : e.RelativeName;
}

// The server's copy as a record of SentFiles compares it; a size the
// server does not say is the one sent.
TKnownFile recordOf(const ftp::TRemoteEntry& e, std::int64_t sentSize) {
    return {e.Modify * kSecond, e.Size >= 0 ? e.Size : sentSize};
}

// The server's copy is the one sent: the sizes agree, and the times where
// both are known (a record without one was made without asking).
bool sameAsSent(const TKnownFile& sent, const ftp::TRemoteEntry& now) {
    if (now.Size >= 0 && sent.Size >= 0 && sent.Size != now.Size)
        return false;
    return sent.LastWrite == 0 || now.Modify == 0 || sent.LastWrite == now.Modify * kSecond;
}

} // namespace

void TSyncPass::endRemoteWork(ftp::TFtpClient& c) {
    if (HoldConnection && c.Connected() && !platform::IsCancelled(c.CancelToken)) {
        c.Hold();
        return;
    }
    c.Quit();
    if (c.Connected())
        c.Abort();
}

void TSyncPass::HoldRemoteChanges(ftp::TFtpClient& c, const TAddMessage& addMessage) {
    if (!KeepRemoteChanges || SentFiles.empty())
        return;
    std::vector<std::size_t> replacing; // entries whose server copy we sent
    for (std::size_t i = 0; i < SendList.size(); ++i)
        if (SentFiles.Find(SendList[i].LocalFileName))
            replacing.push_back(i);
    if (replacing.empty())
        return;
    std::vector<bool> leave(SendList.size(), false);
    const auto started = std::chrono::steady_clock::now();
    const platform::TFileTime at = platform::FileTimeNow();
    if (!c.Connect()) {
        addMessage(c.ErrorMessage(), 2);
        if (!platform::IsCancelled(c.CancelToken)) {
            // As a failed upload's: the wait that follows holds back every file.
            connectFailed(at, started);
            const SyncEngine::TCause cause = SyncEngine::ConnectCause(c, c.HostName);
            if (ConnectTrouble.Note(cause, at))
                addMessage(cause.Text, 1);
        }
        // Unchecked is never replaced: they wait for a connection that can tell.
        for (const std::size_t i : replacing) {
            markOwed(SendList[i].LocalFileName);
            leave[i] = true;
        }
    } else {
        std::vector<std::string> names;
        for (const std::size_t i : replacing)
            names.push_back(SendList[i].HostFileName);
        std::vector<ftp::TFtpClient::TStat> now;
        if (!c.StatAll(names, now))
            addMessage(c.ErrorMessage(), 2);
        for (std::size_t k = 0; k < replacing.size(); ++k) {
            const std::size_t i = replacing[k];
            const TSendEntry& e = SendList[i];
            if (!now[k].Known) {
                if (!now[k].Error.empty())
                    addMessage(now[k].Error, 2);
                markOwed(e.LocalFileName);
                leave[i] = true;
                continue;
            }
            // A copy someone removed replaces nothing of theirs.
            if (!now[k].Exists || sameAsSent(*SentFiles.Find(e.LocalFileName), now[k].Entry))
                continue;
            leave[i] = true;
            erasePending(e.LocalFileName);
            if (RefusedFiles.insert(e.LocalFileName).second)
                StateChanged = true;
            addMessage("not sent, the server's copy changed since it was sent : " +
                           EscapeControlCharacters(shownName(e)) +
                           " (to replace it, set KeepRemoteChanges=0 for one pass, or "
                           "remove it there and save the file again)",
                       1);
        }
    }
    std::vector<TSendEntry> kept;
    kept.reserve(SendList.size());
    for (std::size_t i = 0; i < SendList.size(); ++i)
        if (!leave[i])
            kept.push_back(std::move(SendList[i]));
    SendList = std::move(kept);
    // Upload() takes the connection over without a round trip.
    if (!SendList.empty() && c.Connected())
        c.Hold();
    else if (c.Connected())
        endRemoteWork(c);
}

void TSyncPass::RecordSent(ftp::TFtpClient& c, const TAddMessage& addMessage) {
    if (!LastUploadConnected())
        return;
    std::vector<const TSendEntry*> sent;
    for (const TSendEntry& e : SendList)
        if (!PendingFiles.count(e.LocalFileName) && !RefusedFiles.count(e.LocalFileName))
            sent.push_back(&e);
    if (sent.empty())
        return;
    // The server's time is asked only where it is compared: over SFTP its
    // listing gives sizes alone.
    const bool ask = KeepRemoteChanges && !isSftp(c) && c.Connect();
    std::vector<ftp::TFtpClient::TStat> now;
    if (ask) {
        std::vector<std::string> names;
        for (const TSendEntry* e : sent)
            names.push_back(e->HostFileName);
        if (!c.StatAll(names, now))
            addMessage(c.ErrorMessage(), 2);
    }
    for (std::size_t k = 0; k < sent.size(); ++k) {
        const TKnownFile* local = KnownFiles.Find(sent[k]->LocalFileName);
        TKnownFile record{0, local ? local->Size : -1};
        if (k < now.size() && now[k].Known && now[k].Exists)
            record = recordOf(now[k].Entry, record.Size);
        else if (k < now.size() && !now[k].Error.empty())
            addMessage(now[k].Error, 2);
        SentFiles.Set(sent[k]->LocalFileName, record);
        StateChanged = true;
    }
    if (ask)
        endRemoteWork(c);
}

std::vector<TSyncPass::TGone> TSyncPass::goneSent() const {
    std::vector<TGone> gone;
    std::string path;
    SentFiles.ForEach([&](std::string_view folder, std::string_view name, const TKnownFile& value) {
        path.assign(folder).append(name);
        // Found by this pass, or kept because its folder could not be read.
        if (KnownFiles.Find(path) || inFolderNotSearched(path))
            return;
        const auto rel = relativeUnder(std::string(folder));
        platform::TFileId id;
        if (!rel || platform::FileIdOf(path, false, id))
            return; // not ours to judge, or still there (left out by the mask now)
        gone.push_back({path, *rel + std::string(name), value});
    });
    return gone;
}

void TSyncPass::forgetSent(const TGone& g) {
    SentFiles.Erase(g.Path);
    StateChanged = true;
}

std::size_t TSyncPass::DeleteGone(ftp::TFtpClient& c, const TAddMessage& addMessage, bool listOnly,
                                  const std::function<bool(const std::string&)>& wanted) {
    if (SentFiles.empty())
        return 0;
    std::vector<TGone> gone = goneSent();
    if (gone.empty())
        return 0;
    if (!DeleteRemote) {
        // Forgotten, so that switching the key on later deletes only what
        // goes from then on; said, so that the server's extra files are no
        // surprise.
        if (listOnly)
            return 0;
        for (const TGone& g : gone)
            forgetSent(g);
        const std::string hint = " (DeleteRemote=1 in the configuration section deletes what "
                                 "was sent from here once it is deleted here)";
        if (gone.size() == 1)
            addMessage("deleted here, kept on the server : " +
                           EscapeControlCharacters(gone.front().Relative) + hint,
                       1);
        else
            addMessage(std::to_string(gone.size()) +
                           " files deleted here are kept on the server, first : " +
                           EscapeControlCharacters(gone.front().Relative) + hint,
                       1);
        return 0;
    }
    std::vector<TGone> judged;
    for (TGone& g : gone) {
        if (wanted && !wanted(g.Relative)) {
            // Left out by the mask or the exclusions: not ours to mirror now.
            if (!listOnly)
                forgetSent(g);
            continue;
        }
        judged.push_back(std::move(g));
    }
    if (judged.empty())
        return 0;
    if (FileCount == 0) {
        // A folder that lost every file at once is more often an unmounted
        // disk than a user's wish. Said once while it lasts.
        if (!std::exchange(emptyTreeSaid_, true))
            addMessage("The local folder holds no files: nothing is deleted on the server (" +
                           SyncEngine::Files(judged.size()) + " sent from here, gone here)",
                       1);
        return 0;
    }
    emptyTreeSaid_ = false;
    if (listOnly) {
        for (const TGone& g : judged)
            addMessage("would delete on the server : " + EscapeControlCharacters(g.Relative), 1);
        return judged.size();
    }
    // A refusal is tried again at growing delays, not at every pass.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(judged, [&](const TGone& g) {
        const auto it = deleteRefused_.find(g.Path);
        return it != deleteRefused_.end() && now < it->second.NotBefore;
    });
    // No upload may have connected first: a server that is down must not be
    // asked at every pass either.
    if (judged.empty() || now < deleteNotBefore_)
        return 0;
    if (!c.Connect()) {
        addMessage(c.ErrorMessage(), 2);
        deleteDelay_ =
            deleteDelay_.count() == 0 ? RetryDelayMin : std::min(deleteDelay_ * 2, RetryDelayMax);
        deleteNotBefore_ = std::chrono::steady_clock::now() + deleteDelay_;
        return 0; // tried again at a later full pass
    }
    deleteDelay_ = std::chrono::milliseconds{0};
    deleteNotBefore_ = {};
    const std::size_t deleted = deleteEach(c, judged, addMessage);
    endRemoteWork(c);
    return deleted;
}

std::size_t TSyncPass::deleteEach(ftp::TFtpClient& c, const std::vector<TGone>& judged,
                                  const TAddMessage& addMessage) {
    std::vector<std::string> remotes;
    for (const TGone& g : judged)
        remotes.push_back(remoteFolder_ + remoteName(g.Relative));
    // Asked together first: a copy changed since it was sent is someone's.
    std::vector<ftp::TFtpClient::TStat> held;
    if (KeepRemoteChanges && !c.StatAll(remotes, held)) {
        addMessage(c.ErrorMessage(), 2);
        return 0;
    }
    std::size_t deleted = 0;
    for (std::size_t k = 0; k < judged.size(); ++k) {
        const TGone& g = judged[k];
        if (platform::IsCancelled(c.CancelToken) || !c.Connected())
            break;
        const std::string& remote = remotes[k];
        const std::string shown = EscapeControlCharacters(g.Relative);
        if (KeepRemoteChanges) {
            if (!held[k].Known) {
                addMessage(held[k].Error, 2);
                continue;
            }
            if (!held[k].Exists) {
                forgetSent(g);
                continue;
            }
            if (!sameAsSent(g.Sent, held[k].Entry)) {
                // Someone's work now: never ours to delete again.
                forgetSent(g);
                addMessage("not deleted, the server's copy changed since it was sent : " + shown,
                           1);
                continue;
            }
        }
        if (c.Delete(remote)) {
            forgetSent(g);
            deleteRefused_.erase(g.Path);
            ++deleted;
            addMessage("deleted on the server : " + shown, 1);
            continue;
        }
        if (!c.Connected())
            break;
        const std::string refusal = c.ErrorMessage();
        const int code = c.LastResponseCode();
        // 550 is also "no such file": gone already is as good as deleted.
        bool exists = true;
        ftp::TRemoteEntry there;
        if (code == 550 && (isSftp(c) || (c.Stat(remote, there, exists) && !exists))) {
            forgetSent(g);
            continue;
        }
        addMessage(refusal, 2);
        auto [it, first] = deleteRefused_.try_emplace(g.Path);
        TRetry& retry = it->second;
        retry.Delay = first ? RetryDelayMin : std::min(retry.Delay * 2, RetryDelayMax);
        retry.NotBefore = std::chrono::steady_clock::now() + retry.Delay;
        if (first)
            addMessage("not deleted, the server refused : " + shown + "; " +
                           SyncEngine::NextTry(retry.Delay.count()),
                       1);
    }
    return deleted;
}

} // namespace SyncPass

#include "engine/SyncPass.h"
#include "engine/SyncUploadRun.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace SyncPass {

namespace {

platform::TFileTime toFileTime(std::chrono::nanoseconds d) {
    return static_cast<platform::TFileTime>(d.count());
}

} // namespace

void TSyncPass::markRefused(const TSendEntry& entry, const TAddMessage& addMessage) {
    erasePending(entry.LocalFileName);
    if (RefusedFiles.insert(entry.LocalFileName).second)
        StateChanged = true; // kept in the state: startstop must not call it sent
    const std::string& name = entry.RelativeName.empty() ? entry.HostFileName : entry.RelativeName;
    addMessage("refused, not sent until it changes : " + EscapeControlCharacters(name), 1);
}

bool TSyncPass::heldBackByWait(platform::TFileTime now, const TAddMessage&) {
    // Nothing is said: a pass every second would repeat it for minutes, and
    // the cause was said when the connection failed.
    if (!WaitHoldsBack(now))
        return false;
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
    return Upload(std::vector<ftp::TFtpClient*>{&client}, addMessage, now);
}

void TSyncPass::sendOver(ftp::TFtpClient& c, std::size_t k, const std::string& tag, TUploadRun& run,
                         const TAddMessage& addMessage) {
    if (!c.Connect()) {
        addMessage(tag + c.ErrorMessage(), 2);
        run.Leave();
        return;
    }
    const bool first = run.Connected++ == 0;
    c.Binary = true;
    if (first)
        removeLeftovers(c, tag, addMessage);
    if (!c.TypeSet()) {
        // Storing in text mode would alter the files: this connection sends nothing.
        addMessage(tag + c.ErrorMessage(), 2);
        run.Leave();
    } else {
        // The entries whose check and rename wait for the next stores, by
        // their temporary names.
        std::map<std::string, std::size_t> waiting;
        auto settle = [&] {
            ftp::TFtpClient::TReplaceOutcome r;
            while (c.TakeReplaceOutcome(r)) {
                const auto it = waiting.find(r.From);
                if (it == waiting.end())
                    continue;
                const std::size_t at = it->second;
                waiting.erase(it);
                run.Outcome[at] = TOutcome(replaced(c, r, SendList[at], tag, addMessage));
            }
        };
        for (std::size_t i = run.Next++; i < SendList.size(); i = run.Next++) {
            // Stopped: nothing new starts; what is left stays owed.
            if (platform::IsCancelled(c.CancelToken))
                break;
            const TSendEntry& e = SendList[i];
            if (OnStore)
                OnStore(k, &e);
            const auto outcome = TOutcome(storeEntry(c, e, tag, run, addMessage));
            if (OnStore)
                OnStore(k, nullptr);
            settle();
            if (outcome == TOutcome::RenameWaits) {
                waiting[TemporaryName(e.HostFileName)] = i;
                continue;
            }
            run.Outcome[i] = outcome;
            if (outcome == TOutcome::Sent)
                continue;
            if (const int code = c.LastResponseCode(); code == 452 || code == 552) {
                std::lock_guard lock(run.DiskFullMutex);
                if (run.DiskFull.empty())
                    run.DiskFull = c.ErrorMessage();
            } else if (outcome == TOutcome::Owed && !c.ErrorMessage().empty() &&
                       !platform::IsCancelled(c.CancelToken)) {
                std::lock_guard lock(run.DiskFullMutex);
                if (run.Cause.empty())
                    run.Cause = tag + c.ErrorMessage();
            }
            if (!c.Connected() && run.LeaveUnlessLast())
                break;
        }
        c.FinishReplaces();
        settle();
        for (const auto& [temp, at] : waiting) // undecided: owed
            run.Outcome[at] = TOutcome::Owed;
    }
    // One connection waits for the next pass; a stopped pass holds none.
    if (k == 0 && HoldConnection && c.Connected() && !platform::IsCancelled(c.CancelToken)) {
        c.Hold();
        return;
    }
    c.Quit();
    if (c.Connected())
        c.Abort();
}

std::uint64_t TSyncPass::Upload(const std::vector<ftp::TFtpClient*>& clients,
                                const TAddMessage& addMessage, platform::TFileTime now) {
    lastConnected_ = false;
    lastWaited_ = false;
    lastCounts_ = {0, SendList.size(), 0};
    if (SendList.empty() || clients.empty())
        return 0;
    for (ftp::TFtpClient* c : clients)
        c->Passive = true;
    if (heldBackByWait(now, addMessage))
        return 0;
    addMessage("Sending " + std::to_string(SendList.size()) + " files", 1);

    const std::size_t n = std::min(clients.size(), SendList.size());
    TUploadRun run(SendList.size(), int(n));
    const auto connectStarted = std::chrono::steady_clock::now();
    auto connection = [&](std::size_t k) {
        // With several connections each line says whose it is.
        const std::string tag = clients.size() > 1 ? "[" + std::to_string(k + 1) + "] " : "";
        sendOver(*clients[k], k, tag, run, addMessage);
    };
    if (n == 1) {
        connection(0);
    } else {
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < n; ++k) {
            try {
                threads.emplace_back(connection, k);
            } catch (const std::system_error&) {
                // No thread for the rest: fewer connections share the files.
                for (std::size_t gone = k; gone < n; ++gone)
                    run.Leave();
                break;
            }
        }
        if (threads.empty()) {
            ++run.Alive;
            connection(0);
        }
        for (auto& t : threads)
            t.join();
    }

    if (run.Connected == 0) {
        for (const auto& e : SendList)
            markOwed(e.LocalFileName);
        // A Stop is no reason to wait before the next Start.
        if (platform::IsCancelled(clients.front()->CancelToken))
            return 0;
        connectFailed(now, connectStarted);
        // The cause once in words; its repeats counted in the result line.
        const SyncEngine::TCause cause =
            SyncEngine::ConnectCause(*clients.front(), clients.front()->HostName);
        // Not yet a refusal: the user is asked, and the answer is said.
        if (cause.Need == SyncEngine::TNeed::ndTrust && FrontEndAsksTrust) {
            ConnectTrouble.Note(cause, now);
            return 0;
        }
        if (ConnectTrouble.Note(cause, now))
            addMessage(cause.Text, 1);
        addMessage(SyncEngine::ResultLine(SendList.size(), 0, SendList.size(), 0,
                                          cause.Short + ConnectTrouble.Repeats() + "; " +
                                              SyncEngine::NextTry(retryDelay_.count())),
                   1);
        return 0;
    }
    retryDelay_ = std::chrono::milliseconds{0};
    lastConnected_ = true;
    ConnectTrouble.Clear();
    if (!run.DiskFull.empty()) {
        const SyncEngine::TCause cause = SyncEngine::DiskFullCause(run.DiskFull);
        if (ConnectTrouble.Note(cause, now))
            addMessage(cause.Text, 1);
    }
    // The counts alone would not say why files are owed.
    const bool owedAny = std::any_of(run.Outcome.begin(), run.Outcome.end(), [](TOutcome o) {
        return o == TOutcome::Owed || o == TOutcome::NotTaken || o == TOutcome::RenameWaits;
    });
    if (run.DiskFull.empty() && !run.Cause.empty() && owedAny)
        addMessage("Not sent: " + run.Cause, 1);
    // Decided in queue order, so pane 1 keeps the order of SendList.
    TUploadCounts& done = lastCounts_;
    done = {};
    for (std::size_t i = 0; i < SendList.size(); ++i) {
        switch (run.Outcome[i]) {
        case TOutcome::Sent:
            ++done.Sent;
            erasePending(SendList[i].LocalFileName);
            break;
        case TOutcome::Refused:
            ++done.Refused;
            markRefused(SendList[i], addMessage);
            break;
        case TOutcome::ServerRefused: // owed: mended on the server, the next full pass sends it
            ++done.Owed;
            markOwed(SendList[i].LocalFileName);
            addMessage("refused by the server, tried again at the next full pass : " +
                           EscapeControlCharacters(SendList[i].RelativeName.empty()
                                                       ? SendList[i].HostFileName
                                                       : SendList[i].RelativeName),
                       1);
            break;
        case TOutcome::Owed:
        case TOutcome::RenameWaits: // settled by its connection; never left so
        case TOutcome::NotTaken:    // stopped, or every connection ended before it
            ++done.Owed;
            markOwed(SendList[i].LocalFileName);
            break;
        }
    }
    addMessage(SyncEngine::ResultLine(SendList.size(), done.Sent, done.Owed, done.Refused), 1);
    return done.Owed + done.Refused;
}

} // namespace SyncPass

#include "engine/SyncPass.h"
#include "engine/SyncText.h"
#include "engine/SyncUploadRun.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace SyncPass {

namespace {

platform::TFileTime toFileTime(std::chrono::nanoseconds d) {
    return static_cast<platform::TFileTime>(d.count());
}

// Names the owed files of an upload with their causes, those not named with
// it already: the history says which files a pass left and why; past the
// first thousand, how many more.
void sayOwed(const std::vector<TSendEntry>& sendList, std::vector<std::size_t> owed,
             const std::vector<TUploadLedger::TResult>& results,
             const std::map<std::string, std::string>& missingFolders,
             const TAddMessage& addMessage) {
    owed.erase(std::remove_if(owed.begin(), owed.end(),
                              [&](std::size_t i) {
                                  const std::string& name = sendList[i].HostFileName;
                                  return results[i].Cause.empty() ||
                                         missingFolders.count(
                                             name.substr(0, name.rfind('/') + 1)) != 0;
                              }),
               owed.end());
    constexpr std::size_t kNamed = 1000;
    for (std::size_t n = 0; n < owed.size() && n < kNamed; ++n) {
        const TSendEntry& e = sendList[owed[n]];
        addMessage("owed : " +
                       EscapeControlCharacters(e.RelativeName.empty() ? e.HostFileName
                                                                      : e.RelativeName) +
                       " (" + SyncEngine::OneLine(results[owed[n]].Cause) + ")",
                   1);
    }
    if (owed.size() > kNamed)
        addMessage("(" + std::to_string(owed.size() - kNamed) + " more owed files not named)", 1);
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

bool TSyncPass::connectOver(ftp::TFtpClient& c, std::size_t k, const std::string& tag,
                            const TAddMessage& addMessage) {
    // A connection tried again after a refusal shows its dialogue only when
    // it ends otherwise (the refusal's was shown the first time).
    const SyncEngine::TCause before = ConnectTrouble.Cause();
    dialogue_[k].On = !before.Empty();
    const bool connected = c.Connect();
    if (!connected && !HoldDialogue(k, tag + c.ErrorMessage()))
        addMessage(tag + c.ErrorMessage(), 2);
    releaseDialogue(k, !connected &&
                           SyncEngine::ConnectCause(c, c.HostName).Text == before.Text,
                    addMessage);
    return connected;
}

void TSyncPass::releaseDialogue(std::size_t k, bool same, const TAddMessage& addMessage) {
    if (!dialogue_[k].On)
        return;
    std::vector<std::string> held = std::move(dialogue_[k].Lines);
    dialogue_[k] = {};
    if (!same)
        for (const auto& line : held)
            addMessage(line, 2);
}

bool TSyncPass::serveEntries(ftp::TFtpClient& c, std::size_t k, const std::string& tag,
                             TUploadRun& run, const TAddMessage& addMessage) {
    TUploadLedger& ledger = run.Ledger;
    // Pane-2 lines of a store that tries a known cause again wait in
    // dialogue_ until it is known whether they say anything new.
    const TAddMessage say = [&, k](const std::string& text, int pane) {
        if (pane != 2 || !HoldDialogue(k, text))
            addMessage(text, pane);
    };
    // A try that ended with the connection is another connection's to make;
    // any other outcome is the file's. An empty cause: pane 1 named the file
    // with it already.
    auto settleOne = [&](std::size_t at, TOutcome outcome, const std::string& cause) {
        if (outcome == TOutcome::Sent || outcome == TOutcome::Refused || c.Connected())
            ledger.Settle(at, outcome, cause);
        else
            ledger.GiveBack(at, cause.empty() ? "the connection was lost" : cause);
    };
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
            settleOne(at, TOutcome(replaced(c, r, SendList[at], tag, say, run.Fault[at])), r.Error);
        }
    };
    auto finish = [&] {
        c.FinishReplaces();
        settle();
        for (const auto& [temp, at] : waiting) // undecided
            settleOne(at, TOutcome::Owed, "its rename was not answered");
        waiting.clear();
    };
    while (c.Connected() && !run.ServerStopped) {
        // Waits for files that others may give back only with none of its own out.
        const std::optional<std::size_t> taken =
            ledger.Take(int(k), c.CancelToken, waiting.empty());
        if (!taken) {
            if (waiting.empty())
                break;
            finish();
            continue;
        }
        const std::size_t i = *taken;
        // Its cause's next try is not yet: owed, untried.
        if (run.Held[i] || run.ServerStopped) {
            ledger.Settle(i, TOutcome::Owed);
            continue;
        }
        const TSendEntry& e = SendList[i];
        if (OnStore)
            OnStore(k, &e);
        const SyncEngine::TFaultKind repeat = run.Repeat[i];
        dialogue_[k].On = repeat != SyncEngine::TFaultKind::fkNone;
        SyncEngine::TStoreFault fault;
        const auto outcome = TOutcome(storeEntry(c, e, tag, run, say, fault));
        // The same cause again: its dialogue was shown the first time.
        releaseDialogue(k, fault.Kind == repeat, addMessage);
        run.Fault[i] = std::move(fault);
        // No space for one file is no space for the next: one try per delay.
        if (SyncEngine::ServerWide(run.Fault[i].Kind))
            run.ServerStopped = true;
        if (OnStore)
            OnStore(k, nullptr);
        if (outcome == TOutcome::RenameWaits)
            waiting[TemporaryName(e.HostFileName)] = i;
        else
            settleOne(i, outcome, c.ErrorMessage());
        settle();
    }
    finish();
    return c.Connected();
}

void TSyncPass::sendOver(ftp::TFtpClient& c, std::size_t k, const std::string& tag, TUploadRun& run,
                         const TAddMessage& addMessage) {
    TUploadLedger& ledger = run.Ledger;
    // One that fails or dies leaves its files to the others.
    if (!connectOver(c, k, tag, addMessage)) {
        {
            std::lock_guard lock(run.LoginMutex);
            if (run.LoginsFailed++ == 0)
                run.LoginFailure = c.ErrorMessage();
        }
        ledger.Leave(int(k), c.ErrorMessage());
        return;
    }
    c.Binary = true;
    if (ledger.Connected() == 1)
        removeLeftovers(c, tag, addMessage);
    if (!c.TypeSet()) {
        // Storing in text mode would alter the files: this connection sends nothing.
        addMessage(tag + c.ErrorMessage(), 2);
        ledger.Leave(int(k), c.ErrorMessage());
    } else {
        serveEntries(c, k, tag, run, addMessage);
        ledger.Leave(int(k), c.ErrorMessage());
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
    lastHeldByCauses_ = false;
    heldWhy_.clear();
    causesBegun_.clear();
    causesEnded_.clear();
    lastCounts_ = {0, SendList.size(), 0};
    if (SendList.empty() || clients.empty())
        return 0;
    for (ftp::TFtpClient* c : clients)
        c->Passive = true;
    if (heldBackByWait(now, addMessage)) {
        heldWhy_ = (ConnectTrouble.Cause().Empty() ? std::string("no connection")
                                                   : ConnectTrouble.Cause().Short) +
                   ConnectTrouble.Repeats() +
                   (PassesFollow ? "; " + SyncEngine::NextTry(WaitLeftMs(now)) : std::string());
        return 0;
    }
    TUploadRun run(SendList.size());
    holdBackTroubled(run, now);
    const std::size_t due = std::size_t(std::count(run.Held.begin(), run.Held.end(), false));
    for (std::size_t i = 0; i < SendList.size(); ++i)
        if (run.Held[i])
            markOwed(SendList[i].LocalFileName);
    if (due == 0) {
        // Said when the cause began; until its next try nothing is asked of the server.
        lastWaited_ = true;
        lastHeldByCauses_ = true;
        heldWhy_ = troubleWhy(run, now, TWhyOf::woHeld) + troubleWhy(run, now, TWhyOf::woNextTry);
        return 0;
    }
    addMessage("Sending " + SyncEngine::Files(due), 1);
    if (!localFolder_.empty())
        run.Local.emplace(localFolder_, UploadOptions.FollowLinksOutside);

    const std::size_t n = std::min(clients.size(), due);
    dialogue_.assign(n, {});
    const auto connectStarted = std::chrono::steady_clock::now();
    // The moment of a refusal, for the line that counts its repeats.
    auto momentNow = [&] {
        return now + toFileTime(std::chrono::steady_clock::now() - connectStarted);
    };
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
                break; // no thread for the rest: fewer connections share the files
            }
        }
        if (threads.empty())
            connection(0);
        for (auto& t : threads)
            t.join();
    }
    const bool stopped = platform::IsCancelled(clients.front()->CancelToken);
    std::vector<TUploadLedger::TResult> results = run.Ledger.Close();
    for (std::size_t i = 0; i < results.size(); ++i)
        run.Outcome[i] = run.Held[i] ? TOutcome::Owed : results[i].Outcome;

    if (run.Ledger.ConnectedCount() == 0) {
        for (const auto& e : SendList)
            markOwed(e.LocalFileName);
        // A Stop is no reason to wait before the next Start.
        if (stopped)
            return 0;
        connectFailed(now, connectStarted);
        // The cause once in words; its repeats counted in the result line.
        const SyncEngine::TCause cause =
            SyncEngine::ConnectCause(*clients.front(), clients.front()->HostName);
        // Not yet a refusal: the user is asked, and the answer is said.
        if (cause.Need == SyncEngine::TNeed::ndTrust && FrontEndAsksTrust) {
            ConnectTrouble.Note(cause, momentNow());
            return 0;
        }
        if (ConnectTrouble.Note(cause, momentNow()))
            addMessage(cause.Text, 1);
        addMessage(SyncEngine::ResultLine(
                       SendList.size(), 0, SendList.size(), 0,
                       cause.Short + ConnectTrouble.Repeats() +
                           (PassesFollow ? "; " + SyncEngine::NextTry(retryDelay_.count())
                                         : std::string())),
                   1);
        return 0;
    }
    retryDelay_ = std::chrono::milliseconds{0};
    lastConnected_ = true;
    // Said as it began, so said as it ends (the trust of a peer is the
    // user's answer, said by whoever asked).
    if (!ConnectTrouble.Cause().Empty() &&
        ConnectTrouble.Cause().Need != SyncEngine::TNeed::ndTrust) {
        const std::string line = "Cleared: " + ConnectTrouble.Cause().Short + " (" +
                                 SyncEngine::TimesSince(ConnectTrouble.Count(),
                                                        ConnectTrouble.Since()) +
                                 ")";
        addMessage(line, 1);
        causesEnded_.push_back(line);
    }
    ConnectTrouble.Clear();
    if (run.LoginsFailed > 0 && !stopped)
        addMessage(std::to_string(run.LoginsFailed) + " of " + std::to_string(n) +
                       " connections could not log in (" +
                       SyncEngine::OneLine(run.LoginFailure) +
                       "); the others took their files",
                   1);
    settleTroubles(run, momentNow(), addMessage);
    // Decided in queue order, so pane 1 keeps the order of SendList.
    TUploadCounts& done = lastCounts_;
    done = {};
    std::vector<std::size_t> owed; // owed with no line of their own yet
    for (std::size_t i = 0; i < SendList.size(); ++i) {
        const TSendEntry& e = SendList[i];
        switch (run.Outcome[i]) {
        case TOutcome::Sent:
            ++done.Sent;
            erasePending(e.LocalFileName);
            break;
        case TOutcome::Refused:
            ++done.Refused;
            markRefused(e, addMessage);
            break;
        case TOutcome::ServerRefused: // owed: mended on the server, its cause's next try sends it
            ++done.Owed;
            markOwed(e.LocalFileName);
            break;
        case TOutcome::NotTaken: // stopped, or every connection ended before it
            if (stopped)
                results[i].Cause = "stopped before it was sent";
            [[fallthrough]];
        case TOutcome::Owed:
        case TOutcome::RenameWaits: // settled by its connection; never left so
            ++done.Owed;
            markOwed(e.LocalFileName);
            // What a lasting cause holds is said with the cause, not by name.
            if (!CoveredByCause(e))
                owed.push_back(i);
            break;
        }
    }
    sayOwed(SendList, std::move(owed), results, run.MissingFolders, addMessage);
    addMessage(resultLine(run, done, momentNow()), 1);
    return done.Owed + done.Refused;
}

} // namespace SyncPass

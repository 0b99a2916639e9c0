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

void TSyncPass::storeEntries(ftp::TFtpClient& c, std::size_t k, const std::string& tag,
                             TUploadRun& run, const TAddMessage& addMessage) {
    // Pane-2 lines of a store that tries a known cause again wait in
    // dialogue_ until it is known whether they say anything new.
    const TAddMessage say = [&, k](const std::string& text, int pane) {
        if (pane != 2 || !HoldDialogue(k, text))
            addMessage(text, pane);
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
            run.Outcome[at] = TOutcome(replaced(c, r, SendList[at], tag, say, run.Fault[at]));
        }
    };
    for (std::size_t i = run.Next++; i < SendList.size(); i = run.Next++) {
        // Stopped: nothing new starts; what is left stays owed.
        if (platform::IsCancelled(c.CancelToken) || run.ServerStopped)
            break;
        if (run.Held[i])
            continue;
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
        // Waiting before settling: what settles may send this one's check too.
        if (outcome == TOutcome::RenameWaits)
            waiting[TemporaryName(e.HostFileName)] = i;
        settle();
        if (outcome == TOutcome::RenameWaits)
            continue;
        run.Outcome[i] = outcome;
        if (outcome == TOutcome::Sent)
            continue;
        if (!c.Connected() && run.LeaveUnlessLast())
            break;
    }
    c.FinishReplaces();
    settle();
    for (const auto& [temp, at] : waiting) // undecided: owed
        run.Outcome[at] = TOutcome::Owed;
}

void TSyncPass::sendOver(ftp::TFtpClient& c, std::size_t k, const std::string& tag, TUploadRun& run,
                         const TAddMessage& addMessage) {
    if (!connectOver(c, k, tag, addMessage)) {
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
        storeEntries(c, k, tag, run, addMessage);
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

void TSyncPass::runConnections(const std::vector<ftp::TFtpClient*>& clients, std::size_t n,
                               TUploadRun& run, const TAddMessage& addMessage) {
    auto connection = [&](std::size_t k) {
        // With several connections each line says whose it is.
        const std::string tag = clients.size() > 1 ? "[" + std::to_string(k + 1) + "] " : "";
        sendOver(*clients[k], k, tag, run, addMessage);
    };
    if (n == 1) {
        connection(0);
        return;
    }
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
    TUploadRun run(SendList.size(), 0);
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

    const std::size_t n = std::min(clients.size(), due);
    run.Alive = int(n);
    dialogue_.assign(n, {});
    const auto connectStarted = std::chrono::steady_clock::now();
    // The moment of a refusal, for the line that counts its repeats.
    auto momentNow = [&] {
        return now + toFileTime(std::chrono::steady_clock::now() - connectStarted);
    };
    runConnections(clients, n, run, addMessage);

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
    if (!ConnectTrouble.Cause().Empty() && ConnectTrouble.Cause().Need != SyncEngine::TNeed::ndTrust) {
        const std::string line = "Cleared: " + ConnectTrouble.Cause().Short + " (" +
                                 SyncEngine::TimesSince(ConnectTrouble.Count(),
                                                        ConnectTrouble.Since()) +
                                 ")";
        addMessage(line, 1);
        causesEnded_.push_back(line);
    }
    ConnectTrouble.Clear();
    settleTroubles(run, momentNow(), addMessage);
    const TUploadCounts& done = recordOutcomes(run, addMessage);
    addMessage(resultLine(run, done, momentNow()), 1);
    return done.Owed + done.Refused;
}

const TSyncPass::TUploadCounts& TSyncPass::recordOutcomes(const TUploadRun& run,
                                                         const TAddMessage& addMessage) {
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
        case TOutcome::ServerRefused: // owed: mended on the server, its cause's next try sends it
            ++done.Owed;
            markOwed(SendList[i].LocalFileName);
            break;
        case TOutcome::Owed:
        case TOutcome::RenameWaits: // settled by its connection; never left so
        case TOutcome::NotTaken:    // stopped, or every connection ended before it
            ++done.Owed;
            markOwed(SendList[i].LocalFileName);
            break;
        }
    }
    return done;
}

} // namespace SyncPass

// The lasting causes of failed stores: which queued files they hold back
// until their next try, and what one upload's refusals begin, repeat or end.
// A cause is said once when it begins and once when it ends; in between it
// is only counted, and the server sees one try per delay.

#include "engine/SyncPass.h"
#include "engine/SyncUploadRun.h"

#include <algorithm>

namespace SyncPass {

using SyncEngine::TFaultKind;

namespace {

std::string remoteFolderOf(const std::string& name) {
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

platform::TFileTime after(platform::TFileTime now, std::chrono::milliseconds d) {
    return now + platform::TFileTime(d.count()) * 1'000'000;
}

// One of the missing folders holds the remote name (a file, or a folder
// with its "/"): a missing folder holds its subfolders too.
bool inMissingFolder(const TSyncPass::TTrouble& t, const std::string& remote) {
    const std::string folder = remoteFolderOf(remote);
    return std::any_of(t.Folders.begin(), t.Folders.end(),
                       [&](const std::string& f) { return startsWith(folder, f); });
}

bool covers(TFaultKind kind, const TSyncPass::TTrouble& t, const TSendEntry& e) {
    if (SyncEngine::ServerWide(kind))
        return true;
    if (kind == TFaultKind::fkFolder)
        return inMissingFolder(t, e.HostFileName);
    return t.Files.count(e.LocalFileName) != 0;
}

} // namespace

bool TSyncPass::HoldDialogue(std::size_t k, const std::string& line) {
    if (k >= dialogue_.size() || !dialogue_[k].On)
        return false;
    dialogue_[k].Lines.push_back(line);
    return true;
}

bool TSyncPass::folderWasMissing(const std::string& folder) const {
    // Read by the connections while no one changes the causes.
    const auto t = StoreTroubles.find(TFaultKind::fkFolder);
    return t != StoreTroubles.end() && inMissingFolder(t->second, folder);
}

bool TSyncPass::HeldByTrouble(const TSendEntry& e, platform::TFileTime now) const {
    for (const auto& [kind, t] : StoreTroubles)
        if (now < t.NextTry && covers(kind, t, e))
            return true;
    return false;
}

bool TSyncPass::CoveredByCause(const TSendEntry& e) const {
    for (const auto& [kind, t] : StoreTroubles)
        if (covers(kind, t, e))
            return true;
    return false;
}

std::unordered_set<std::string> TSyncPass::WaitingForCauses(platform::TFileTime now) const {
    std::unordered_set<std::string> waiting;
    for (const auto& e : SendList)
        if (HeldByTrouble(e, now))
            waiting.insert(e.RelativeName);
    return waiting;
}

const SyncEngine::TCause* TSyncPass::StoreCauseShown() const {
    for (const auto& [kind, t] : StoreTroubles)
        if (t.Cause.Need != SyncEngine::TNeed::ndNone)
            return &t.Cause;
    return StoreTroubles.empty() ? nullptr : &StoreTroubles.begin()->second.Cause;
}

void TSyncPass::holdBackTroubled(TUploadRun& run, platform::TFileTime now) {
    std::unordered_set<std::string> queued;
    for (const auto& e : SendList)
        queued.insert(e.LocalFileName);
    // Missing folders are made now: what waited for them goes at once.
    if (UploadOptions.CreateFolders)
        StoreTroubles.erase(TFaultKind::fkFolder);
    for (auto it = StoreTroubles.begin(); it != StoreTroubles.end();) {
        auto& files = it->second.Files;
        for (auto f = files.begin(); f != files.end();)
            f = PendingFiles.count(*f) || queued.count(*f) ? std::next(f) : files.erase(f);
        // Its files gone (deleted, or sent meanwhile): nothing waits for it.
        // A missing folder or a full disk stays until a try shows otherwise.
        const bool scoped = it->first == TFaultKind::fkFolder || SyncEngine::ServerWide(it->first);
        it = files.empty() && !scoped ? StoreTroubles.erase(it) : std::next(it);
    }
    for (std::size_t i = 0; i < SendList.size(); ++i) {
        const TSendEntry& e = SendList[i];
        bool hold = false;
        TFaultKind due = TFaultKind::fkNone;
        for (auto& [kind, t] : StoreTroubles) {
            if (!covers(kind, t, e))
                continue;
            t.Files.insert(e.LocalFileName);
            if (now < t.NextTry)
                hold = true;
            else if (due == TFaultKind::fkNone)
                due = kind;
        }
        run.Held[i] = hold;
        run.Repeat[i] = hold ? TFaultKind::fkNone : due;
        if (hold)
            run.Outcome[i] = TOutcome::Owed;
    }
}

void TSyncPass::settleTroubles(TUploadRun& run, platform::TFileTime now,
                               const TAddMessage& addMessage) {
    std::set<TFaultKind> tried, met;
    for (std::size_t i = 0; i < SendList.size(); ++i) {
        if (run.Held[i] || run.Outcome[i] == TOutcome::NotTaken)
            continue;
        const TSendEntry& e = SendList[i];
        SyncEngine::TStoreFault f = run.Fault[i];
        if (f.Kind == TFaultKind::fkNone && run.Outcome[i] == TOutcome::ServerRefused)
            f.Kind = TFaultKind::fkRefused;
        const TFaultKind was = run.Repeat[i];
        if (was != TFaultKind::fkNone)
            tried.insert(was);
        if (f.Kind != TFaultKind::fkFolder) {
            // Whatever became of it, its folder is there.
            if (auto t = StoreTroubles.find(TFaultKind::fkFolder); t != StoreTroubles.end()) {
                const std::string folder = remoteFolderOf(e.HostFileName);
                std::erase_if(t->second.Folders,
                              [&](const std::string& m) { return startsWith(folder, m); });
            }
        }
        for (auto& [kind, t] : StoreTroubles)
            if (kind != f.Kind && !SyncEngine::ServerWide(kind))
                t.Files.erase(e.LocalFileName);
        if (f.Kind == TFaultKind::fkNone)
            continue;
        auto [it, fresh] = StoreTroubles.try_emplace(f.Kind);
        TTrouble& t = it->second;
        const std::string name =
            EscapeControlCharacters(e.RelativeName.empty() ? e.HostFileName : e.RelativeName);
        if (fresh) {
            t.Cause = SyncEngine::FaultCause(f);
            t.Since = now;
            t.Delay = RetryDelayMin;
            t.NextTry = after(now, t.Delay);
            addMessage(t.Cause.Text, 1);
            causesBegun_.push_back(t.Cause.Text);
        } else {
            met.insert(f.Kind);
        }
        if (f.Kind == TFaultKind::fkFolder) {
            if (t.Folders.insert(f.Folder).second && !fresh)
                addMessage("remote folder missing : " + EscapeControlCharacters(f.Folder), 1);
        } else if (!SyncEngine::ServerWide(f.Kind) && !t.Files.count(e.LocalFileName)) {
            addMessage("not sent, " + t.Cause.Short + " : " + name, 1);
        }
        t.Files.insert(e.LocalFileName);
    }
    for (const TFaultKind kind : tried) {
        const auto it = StoreTroubles.find(kind);
        if (it == StoreTroubles.end())
            continue;
        TTrouble& t = it->second;
        if (met.count(kind)) {
            ++t.Count;
            t.Delay = std::min(t.Delay * 2, RetryDelayMax);
            t.NextTry = after(now, t.Delay);
            continue;
        }
        const bool gone = SyncEngine::ServerWide(kind)   ? true
                          : kind == TFaultKind::fkFolder ? t.Folders.empty()
                                                         : t.Files.empty();
        if (!gone)
            continue;
        const std::string line =
            "Cleared: " + t.Cause.Short + " (" + SyncEngine::TimesSince(t.Count, t.Since) + ")";
        addMessage(line, 1);
        causesEnded_.push_back(line);
        StoreTroubles.erase(it);
    }
}

std::string TSyncPass::troubleWhy(const TUploadRun& run, platform::TFileTime now, TWhyOf of) const {
    std::string why;
    platform::TFileTime next = 0;
    // A cause of the whole server held nothing back when some files were tried.
    const bool someTried = std::find(run.Held.begin(), run.Held.end(), false) != run.Held.end();
    for (const auto& [kind, t] : StoreTroubles) {
        if (of == TWhyOf::woHeld && someTried && SyncEngine::ServerWide(kind))
            continue;
        bool concerns = false;
        for (std::size_t i = 0; i < SendList.size() && !concerns; ++i) {
            const bool part = of == TWhyOf::woHeld    ? bool(run.Held[i])
                              : of == TWhyOf::woTried ? !run.Held[i]
                                                      : true;
            concerns = part && run.Outcome[i] != TOutcome::Sent && covers(kind, t, SendList[i]);
        }
        if (!concerns)
            continue;
        why += (why.empty() ? "" : ", ") + t.Cause.Short;
        if (t.Count > 1)
            why += " (" + SyncEngine::Ordinal(t.Count) + " time since " +
                   SyncEngine::TimeOfDay(t.Since) + ")";
        if (next == 0 || t.NextTry < next)
            next = t.NextTry;
    }
    if (of == TWhyOf::woNextTry)
        return why.empty() || !PassesFollow
                   ? std::string()
                   : "; " + SyncEngine::NextTry(next > now ? (next - now) / 1'000'000 : 0);
    return why;
}

std::string TSyncPass::resultLine(const TUploadRun& run, const TUploadCounts& done,
                                  platform::TFileTime now) const {
    // What was tried, then what waited for its cause's next try.
    const std::size_t held = std::size_t(std::count(run.Held.begin(), run.Held.end(), true));
    std::string line = SyncEngine::ResultLine(SendList.size() - held, done.Sent, done.Owed - held,
                                              done.Refused, troubleWhy(run, now, TWhyOf::woTried));
    if (held > 0)
        line += "; " + std::to_string(held) + " more wait: " + troubleWhy(run, now, TWhyOf::woHeld);
    return line + troubleWhy(run, now, TWhyOf::woNextTry);
}

} // namespace SyncPass

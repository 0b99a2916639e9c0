// One file's store: open what the search accepted (never through a link
// that leads outside), store it under a temporary name of our own, check
// that it arrived whole and did not change meanwhile, and rename it over
// the final name. A cut store leaves the old file under the final name.

#include "engine/SyncPass.h"
#include "engine/SyncUploadRun.h"

#include "platform/CancelToken.h"
#include "platform/DateTime.h"
#include "platform/FileIdentity.h"
#include "platform/FileIo.h"
#include "platform/OpenBelow.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_set>

#include <strings.h>
#include <unistd.h>

namespace SyncPass {

namespace {

constexpr const char* kTempSuffix = ".wendlemoor-part";

std::uint64_t fnv1a(const std::string& s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

bool isSftp(const ftp::TFtpClient& c) {
    return strncasecmp(c.HostName.c_str(), "sftp://", 7) == 0;
}

// The folder part of a remote name, with its "/" ("" for a bare name).
std::string remoteFolderOf(const std::string& name) {
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// This upload made folder ("/www/a/") or is making it: marked before its MKD.
bool madeMeanwhile(TUploadRun& run, const std::string& folder) {
    const std::string level = folder.size() > 1 && folder.back() == '/'
                                  ? folder.substr(0, folder.size() - 1)
                                  : folder;
    std::lock_guard lock(run.FolderMutex);
    return run.FoldersMade.count(level) != 0;
}

// What a file looked like at one moment: enough to tell that it changed.
struct TLook {
    bool ok = false;
    platform::TFileLook at;
    bool operator==(const TLook& o) const { return ok && o.ok && at == o.at; }
};

TLook lookAtFd(int fd) {
    TLook l;
    l.ok = platform::LookAtDescriptor(fd, l.at);
    return l;
}

// The same descriptor again, or the file its name reaches now (another
// file may have taken the name), after the look `earlier`.
TLook lookAgain(int fd, const TLook& earlier) {
    TLook l;
    l.ok = platform::LookAgain(fd, earlier.at, l.at);
    return l;
}

// The file below the local folder (below), or below root (a file queued from elsewhere).
platform::TOpenedFile openLocal(const platform::TFolderBelow* below, const std::string& root,
                                const std::string& relative, bool followOutside) {
    return below ? below->Open(relative) : platform::OpenBelow(root, relative, followOutside);
}

TLook lookAtName(const platform::TFolderBelow* below, const std::string& root,
                 const std::string& relative, bool followOutside, const TLook& earlier) {
    const platform::TOpenedFile f = openLocal(below, root, relative, followOutside);
    if (f.Fd < 0)
        return {};
    TLook l = lookAgain(f.Fd, earlier);
    ::close(f.Fd);
    return l;
}

struct TFdCloser {
    int fd;
    ~TFdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Milliseconds since the file was last written (negative: stamped ahead).
std::int64_t msSince(platform::TFileTime t) {
    return (platform::FileTimeNow() - t) / 1'000'000;
}

// Whole seconds since 1970 (rounded down, also before it).
std::int64_t secondsOf(platform::TFileTime t) {
    const std::int64_t s = t / 1'000'000'000;
    return t < 0 && s * 1'000'000'000 != t ? s - 1 : s;
}

// A data connection that failed with the control connection in step (425
// or 426, a refused or reset data connect) often works at the next try: the
// server may have been short of a port for a moment. So many more tries on
// the same connection before the file is left owed.
constexpr int DataConnectionRetries = 2;

bool putRetried(ftp::TFtpClient& c, const std::string& tag, const TAddMessage& addMessage) {
    bool stored = c.Put();
    for (int retry = 0; !stored && retry < DataConnectionRetries && c.Connected() &&
                        c.DataConnectionFailed() && !platform::IsCancelled(c.CancelToken);
         ++retry) {
        addMessage(tag + c.ErrorMessage() + " (trying again)", 2);
        stored = c.Put();
    }
    return stored;
}

} // namespace

std::string TemporaryName(const std::string& hostFileName) {
    const std::string folder = remoteFolderOf(hostFileName);
    const std::string name = hostFileName.substr(folder.size());
    // Most servers take names of 255 bytes; ours adds 17 and a dot.
    if (name.size() + 1 + std::strlen(kTempSuffix) <= 255)
        return folder + "." + name + kTempSuffix;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(name)));
    return folder + "." + hex + kTempSuffix;
}

bool IsTemporaryName(const std::string& name) {
    const std::size_t n = std::strlen(kTempSuffix);
    return name.size() > n + 1 && name[0] == '.' && name.compare(name.size() - n, n, kTempSuffix) == 0;
}

std::unordered_map<std::string, TResumeRecord> TSyncPass::ResumableCopy() const {
    std::lock_guard lock(resumeMutex_);
    return Resumable;
}

std::optional<TResumeRecord> TSyncPass::takeResume(const std::string& path) {
    std::lock_guard lock(resumeMutex_);
    auto it = Resumable.find(path);
    if (it == Resumable.end())
        return std::nullopt;
    return it->second;
}

void TSyncPass::putResume(const std::string& path, TResumeRecord record) {
    std::lock_guard lock(resumeMutex_);
    auto& slot = Resumable[path];
    if (!(slot == record)) {
        slot = std::move(record);
        StateChanged = true;
    }
}

void TSyncPass::dropResume(const std::string& path) {
    std::lock_guard lock(resumeMutex_);
    if (Resumable.erase(path))
        StateChanged = true;
}

void TSyncPass::removeLeftovers(ftp::TFtpClient& c, const std::string& tag,
                                const TAddMessage& addMessage) {
    std::vector<std::pair<std::string, std::string>> gone; // local path, temporary name
    {
        std::lock_guard lock(resumeMutex_);
        std::unordered_set<std::string> queued;
        for (const auto& e : SendList)
            queued.insert(e.LocalFileName);
        for (const auto& [path, record] : Resumable)
            if (!queued.count(path) && !PendingFiles.count(path))
                gone.emplace_back(path, record.TempName);
    }
    for (const auto& [path, temp] : gone) {
        // Ours alone: a name of the temporary kind, recorded when we made it.
        if (!IsTemporaryName(temp.substr(temp.rfind('/') + 1)))
            continue;
        if (!c.Delete(temp)) {
            if (!c.Connected())
                return;
            if (c.LastResponseCode() != 550)
                addMessage(tag + c.ErrorMessage(), 2);
        }
        dropResume(path);
    }
}

void TSyncPass::preserveTime(ftp::TFtpClient& c, const std::string& name, std::int64_t mtime,
                             const std::string& tag, TUploadRun& run,
                             const TAddMessage& addMessage) {
    if (!UploadOptions.PreserveTimes)
        return;
    if (c.SetTime(name, mtime))
        return;
    if (!c.ErrorMessage().empty())
        addMessage(tag + c.ErrorMessage(), 2);
    else if (!run.NoTimeSaid.exchange(true))
        addMessage(tag + "PreserveTimes=1: the server offers no MFMT; its files keep the times "
                         "it gave them",
                   2);
}

bool TSyncPass::remoteFolderMissing(ftp::TFtpClient& c, const std::string& folder,
                                    const std::string& refusal, const std::string& tag,
                                    TUploadRun& run, const TAddMessage& addMessage) {
    if (!UploadOptions.CreateFolders) {
        // Said with the cause it is, once, after the upload.
        std::lock_guard lock(run.FolderMutex);
        run.MissingFolders.emplace(folder, refusal);
        return false;
    }
    // Each level once, from the top: the ones that exist answer with a refusal.
    std::vector<std::string> levels;
    for (std::size_t at = folder.find('/', 1); at != std::string::npos;
         at = folder.find('/', at + 1))
        levels.push_back(folder.substr(0, at));
    if (levels.empty() || (folder[0] != '/' && folder.back() == '/'))
        levels.push_back(folder.substr(0, folder.size() - 1));
    bool madeAny = false;
    for (const std::string& level : levels) {
        {
            std::lock_guard lock(run.FolderMutex);
            if (run.KnownFolders.count(level))
                continue;
        }
        bool exists = false;
        // Over FTP ask first, so that only what is missing is made.
        if (!isSftp(c) && !c.FolderExists(level, exists)) {
            addMessage(tag + c.ErrorMessage(), 2);
            return false;
        }
        if (!exists) {
            {
                // Marked before it goes: a store beaten by this MKD finds it.
                std::lock_guard lock(run.FolderMutex);
                run.FoldersMade.insert(level);
            }
            if (c.MakeFolder(level))
                madeAny = true;
            else if (!c.Connected())
                return false;
            else
                addMessage(tag + c.ErrorMessage(), 2);
        }
        std::lock_guard lock(run.FolderMutex);
        run.KnownFolders.insert(level);
    }
    if (madeAny)
        addMessage("remote folder made : " + EscapeControlCharacters(folder), 1);
    return true;
}

// One file's store as its steps hand it on.
struct TSyncPass::TStoreJob {
    TStoreJob(const TSendEntry& entry, const std::string& tag, TUploadRun& run,
              const TAddMessage& say, SyncEngine::TStoreFault& fault)
        : Entry(entry), Tag(tag), Run(run), Say(say), Fault(fault),
          Shown(entry.RelativeName.empty() ? entry.HostFileName : entry.RelativeName),
          Folder(remoteFolderOf(entry.HostFileName)) {}
    const TSendEntry& Entry;
    const std::string& Tag;
    TUploadRun& Run;
    const TAddMessage& Say;
    SyncEngine::TStoreFault& Fault;
    std::string Shown;  // as pane 1 names it
    std::string Folder; // the remote folder, with its "/"
    // The local file as the search reached it, and what it looked like.
    std::string Root, Relative;
    bool Follow = false;
    const platform::TFolderBelow* Below = nullptr; // the upload's local folder, when below it
    int Fd = -1;
    TLook Before;
    bool Temp = false;  // under a temporary name of our own first
    std::string Target; // what the store writes
    std::int64_t Offset = 0;
    bool Later = false; // the check and rename ride with the next stores

    std::string shown() const { return EscapeControlCharacters(Shown); }
};

namespace {

// A refusal that says the server will not take the file now: a missing
// folder is told apart by the caller.
SyncEngine::TFaultKind refusalKind(int code) {
    using SyncEngine::TFaultKind;
    if (code == 452 || code == 552)
        return TFaultKind::fkSpace;
    if (code == 451 || code == 426)
        return TFaultKind::fkWrite;
    if (code >= 500 && code <= 599)
        return TFaultKind::fkRefused;
    return TFaultKind::fkNone;
}

} // namespace

int TSyncPass::openEntry(ftp::TFtpClient& c, TStoreJob& job) {
    const TSendEntry& e = job.Entry;
    // What the search accepted, reached from the local folder: a link
    // swapped in since then cannot lead the read outside. An entry queued
    // from elsewhere is read from its own folder.
    const bool below = !localFolder_.empty() &&
                       e.LocalFileName.compare(0, localFolder_.size(), localFolder_) == 0;
    job.Root = below ? localFolder_ : platform::FolderOf(e.LocalFileName);
    job.Relative =
        below ? e.LocalFileName.substr(localFolder_.size())
              : e.LocalFileName.substr(std::min(e.LocalFileName.size(), job.Root.size() + 1));
    job.Follow = UploadOptions.FollowLinksOutside;
    job.Below = below && job.Run.Local ? &*job.Run.Local : nullptr;
    const platform::TOpenedFile opened = openLocal(job.Below, job.Root, job.Relative, job.Follow);
    if (opened.Fd < 0) {
        const int err = opened.Error;
        if (err == EXDEV) {
            job.Say("link leads outside the local folder, not sent : " + job.shown(), 1);
            return int(TOutcome::Refused);
        }
        job.Say(job.Tag + "Cannot open " + e.LocalFileName + ": " + std::strerror(err), 2);
        // No permission, or a link loop, lasts; anything else (too many
        // open files, an interrupted call, an I/O error, a file deleted
        // since the search) may pass: the next pass decides again.
        return int(err == EACCES || err == EPERM || err == ELOOP || err == EISDIR
                       ? TOutcome::Refused
                       : TOutcome::Owed);
    }
    job.Fd = opened.Fd;
    job.Before = lookAtFd(opened.Fd);
    if (!job.Before.ok || !job.Before.at.Regular) {
        job.Say(job.Tag + "Cannot open " + e.LocalFileName + ": not a regular file", 2);
        return int(TOutcome::Refused);
    }
    const auto& id = job.Before.at.Id;
    if ((e.Dev != 0 || e.Ino != 0) && (id.Device != e.Dev || id.Index != e.Ino)) {
        // Another file took the name since the search: it is decided on anew.
        job.Say(job.Tag + e.LocalFileName + " was replaced since the search; sent by the next pass",
                2);
        return int(TOutcome::Owed);
    }
    (void)c;
    return -1;
}

int TSyncPass::decideResume(ftp::TFtpClient& c, TStoreJob& job) {
    job.Temp = UploadOptions.TempUpload;
    job.Target = job.Temp ? TemporaryName(job.Entry.HostFileName) : job.Entry.HostFileName;
    if (!job.Temp)
        return -1;
    const platform::TFileLook& at = job.Before.at;
    const TResumeRecord now{job.Target, at.Id.Device, at.Id.Index, at.Size, at.LastWrite};
    // A cut store of this very file continues from what the server holds.
    const std::optional<TResumeRecord> earlier = takeResume(job.Entry.LocalFileName);
    if (earlier && *earlier == now && now.Size >= UploadOptions.ResumeFrom) {
        std::int64_t held = -1;
        if (c.Size(job.Target, held) && held > 0 && held < now.Size) {
            job.Offset = held;
        } else if (!c.Connected()) {
            job.Say(job.Tag + c.ErrorMessage(), 2);
            return int(TOutcome::Owed);
        }
    }
    putResume(job.Entry.LocalFileName, now);
    if (now.Size >= UploadOptions.SaveBeforeStoreFrom && OnResumePoint) {
        std::lock_guard lock(resumePointMutex_);
        OnResumePoint();
    }
    return -1;
}

int TSyncPass::storeRetried(ftp::TFtpClient& c, TStoreJob& job) {
    const std::string& tag = job.Tag;
    const auto& say = job.Say;
    c.LocalFileName = job.Entry.LocalFileName;
    c.LocalFileDescriptor = job.Fd;
    c.HostFileName = job.Target;
    c.ResumeOffset = job.Offset;
    // The check and rename ride with the next stores where nothing must come
    // between them (a hash, a time).
    job.Later = job.Temp && !UploadOptions.VerifyHash && !UploadOptions.PreserveTimes &&
                c.CanReplaceLater();
    c.AskSizeAfterStore = job.Temp && !isSftp(c) && !job.Later;
    struct TReset {
        ftp::TFtpClient& c;
        ~TReset() {
            c.LocalFileDescriptor = -1;
            c.AskSizeAfterStore = false;
            c.ResumeOffset = 0;
        }
    } reset{c};
    bool stored = putRetried(c, tag, say);
    if (!stored && job.Offset > 0 && c.Connected() && c.LastResponseCode() >= 400 &&
        !c.DataConnectionFailed()) {
        // The server will not append (ProFTPD says 451): the whole file, then.
        if (!job.Run.NoResumeSaid.exchange(true))
            say(tag + c.ErrorMessage() +
                    " : the server will not resume a store, the whole file is sent",
                2);
        c.ResumeOffset = job.Offset = 0;
        stored = putRetried(c, tag, say);
    }
    // A leftover of ours under the temporary name, which this server will
    // not store over (ProFTPD's AllowOverwrite off): gone, try again. Where
    // the refusal may be a missing folder, only once the folder is seen there.
    // True when there was one to remove (and the store was tried again).
    auto overLeftover = [&] {
        if (!job.Temp || job.Offset != 0 || !c.Delete(job.Target))
            return false;
        stored = putRetried(c, tag, say);
        return true;
    };
    if (const int code = c.LastResponseCode();
        !stored && c.Connected() && !c.RefusedBeforeSending() && code >= 500 && code != 552 &&
        code != 550 && code != 553)
        overLeftover();
    if (!stored && c.Connected() && !c.RefusedBeforeSending() &&
        (c.LastResponseCode() == 550 || c.LastResponseCode() == 553)) {
        // Refused as a store into a missing folder is: find out.
        std::string refusal = c.ErrorMessage();
        bool exists = true;
        if (isSftp(c))
            exists = c.LastResponseCode() != 550;
        else if (!c.FolderExists(job.Folder.empty() ? "." : job.Folder, exists))
            exists = true;
        say(tag + refusal, 2);
        if (!exists) {
            if (!remoteFolderMissing(c, job.Folder, refusal, tag, job.Run, say)) {
                job.Fault = {SyncEngine::TFaultKind::fkFolder, refusal, job.Folder};
                return int(TOutcome::Owed);
            }
            stored = putRetried(c, tag, say);
        } else if (!c.Connected()) {
            return int(TOutcome::Owed);
        } else if (madeMeanwhile(job.Run, job.Folder)) {
            // Another connection made the folder after this store was refused.
            stored = putRetried(c, tag, say);
        } else {
            // Made on the server between the store and the look, or a
            // leftover of ours in the way: tried once more.
            bool again = true;
            if (folderWasMissing(job.Folder))
                stored = putRetried(c, tag, say);
            else
                again = overLeftover();
            if (again && !stored && c.Connected()) {
                refusal = c.ErrorMessage();
                say(tag + refusal, 2);
            }
        }
        if (!stored && c.Connected() && exists) {
            // The folder is there: the refusal stands, as the server worded it.
            job.Fault = {SyncEngine::TFaultKind::fkRefused, refusal, {}};
            return int(TOutcome::ServerRefused);
        }
    }
    if (stored) {
        if (job.Offset > 0)
            say("resumed at byte " + std::to_string(job.Offset) + " of " +
                    std::to_string(job.Before.at.Size) + " : " + job.shown(),
                1);
        return -1;
    }
    say(tag + c.ErrorMessage(), 2);
    if (c.RefusedBeforeSending())
        return int(TOutcome::Refused);
    const int code = c.LastResponseCode();
    if (!c.Connected())
        return int(TOutcome::Owed); // a cut store resumes where it ended
    // Broken off at every try (426) is a cause too (pyftpdlib says a full
    // disk so); what arrived is kept, for the next try to resume from.
    job.Fault = {refusalKind(code), c.ErrorMessage(), {}};
    // What a refused store left under our temporary name is of no use:
    // it would only take room where room may be short.
    if (job.Temp && job.Fault.Kind != SyncEngine::TFaultKind::fkNone && code != 426) {
        if (c.Delete(job.Target) || c.Connected())
            dropResume(job.Entry.LocalFileName);
    }
    return int(code >= 500 && code <= 599 ? TOutcome::ServerRefused : TOutcome::Owed);
}

int TSyncPass::changedWhileSent(ftp::TFtpClient& c, TStoreJob& job) {
    const TLook& before = job.Before;
    // A file written meanwhile is not put in place: sent again by a later pass.
    auto changedSince = [&] {
        return !(lookAgain(job.Fd, before) == before) ||
               !(lookAtName(job.Below, job.Root, job.Relative, job.Follow, before) == before);
    };
    // Read as it looked when its writer closed it (or moved it in): done.
    auto writerDone = [&] {
        if (!UploadOptions.SavedLooks)
            return false;
        const auto saved = UploadOptions.SavedLooks->Find(job.Entry.LocalFileName);
        return saved && *saved == platform::TSavedLook{before.at.Id.Device, before.at.Id.Index,
                                                       before.at.Size, before.at.LastWrite};
    };
    bool changed = changedSince();
    if (!changed && job.Temp) {
        // Put in place only once it has been quiet for a while, read included,
        // or once its writer is known to be done with what was read.
        const auto quiet = UploadOptions.Quiet.count();
        for (std::int64_t age = msSince(before.at.LastWrite);
             age < quiet && !changed && !writerDone(); age = msSince(before.at.LastWrite)) {
            if (platform::IsCancelled(c.CancelToken))
                return int(TOutcome::Owed); // what is left is ours, under its temporary name
            std::this_thread::sleep_for(std::chrono::milliseconds(
                std::min<std::int64_t>(50, std::max<std::int64_t>(1, quiet - age))));
            changed = changedSince();
        }
    }
    if (!changed)
        return -1;
    job.Say("changed while it was sent, sent again once it is quiet : " + job.shown(), 1);
    if (job.Temp) {
        if (c.Delete(job.Target) || c.Connected())
            dropResume(job.Entry.LocalFileName);
        else
            job.Say(job.Tag + c.ErrorMessage(), 2);
    }
    return int(TOutcome::Owed);
}

int TSyncPass::verifyAndRename(ftp::TFtpClient& c, TStoreJob& job) {
    const TSendEntry& e = job.Entry;
    const std::string& tag = job.Tag;
    const auto& say = job.Say;
    const std::int64_t mtime = secondsOf(job.Before.at.LastWrite);
    if (!job.Temp) {
        preserveTime(c, e.HostFileName, mtime, tag, job.Run, say);
        return int(TOutcome::Sent);
    }
    if (job.Later && c.ReplaceLater(job.Target, e.HostFileName))
        return int(TOutcome::RenameWaits);
    // What arrived, before it takes the name.
    std::int64_t held = c.StoredSize();
    if (held < 0 && !c.Size(job.Target, held)) {
        const int code = c.LastResponseCode();
        if (!c.Connected() || (code != 500 && code != 502 && code != 504)) {
            say(tag + c.ErrorMessage(), 2);
            return int(TOutcome::Owed);
        }
        // A server without SIZE: the store's own reply is all there is.
        held = c.BytesStored();
    }
    if (held != c.BytesStored()) {
        say("the server holds " + std::to_string(held) + " of " + std::to_string(c.BytesStored()) +
                " bytes sent, the old file is kept and the file sent again : " + job.shown(),
            1);
        if (c.Delete(job.Target))
            dropResume(e.LocalFileName);
        else
            say(tag + c.ErrorMessage(), 2);
        return int(TOutcome::Owed);
    }
    if (UploadOptions.VerifyHash) {
        std::string algorithm, remote;
        if (c.RemoteHash(job.Target, algorithm, remote)) {
            if (ftp::FileHash(job.Fd, algorithm) != remote) {
                say("the server's copy differs from the file (" + algorithm +
                        "), the old file is kept and the file sent again : " + job.shown(),
                    1);
                if (c.Delete(job.Target))
                    dropResume(e.LocalFileName);
                return int(TOutcome::Owed);
            }
        } else if (algorithm.empty() && c.ErrorMessage().empty()) {
            if (!job.Run.NoHashSaid.exchange(true))
                say(tag + "Verify=hash: the server offers no hash command (HASH, XSHA256, "
                          "XSHA1, XMD5, XCRC); what arrived is checked by its size",
                    2);
        } else {
            say(tag + c.ErrorMessage(), 2);
            return int(TOutcome::Owed);
        }
    }
    if (!c.Rename(job.Target, e.HostFileName)) {
        say(tag + c.ErrorMessage(), 2);
        const int code = c.LastResponseCode();
        if (!c.Connected() || code < 500 || code > 599)
            return int(TOutcome::Owed);
        job.Fault = {SyncEngine::TFaultKind::fkRename, c.ErrorMessage(), {}};
        removeRefused(c, job.Target, e.LocalFileName, code);
        return int(TOutcome::ServerRefused);
    }
    dropResume(e.LocalFileName);
    preserveTime(c, e.HostFileName, mtime, tag, job.Run, say);
    return int(TOutcome::Sent);
}

int TSyncPass::storeEntry(ftp::TFtpClient& c, const TSendEntry& e, const std::string& tag,
                          TUploadRun& run, const TAddMessage& addMessage,
                          SyncEngine::TStoreFault& fault) {
    TStoreJob job(e, tag, run, addMessage, fault);
    {
        std::lock_guard lock(run.FolderMutex);
        if (run.MissingFolders.count(job.Folder)) {
            fault = {SyncEngine::TFaultKind::fkFolder, run.MissingFolders.at(job.Folder),
                     job.Folder};
            return int(TOutcome::Owed);
        }
    }
    const int opened = openEntry(c, job);
    TFdCloser closer{job.Fd};
    if (opened >= 0)
        return opened;
    for (auto step : {&TSyncPass::decideResume, &TSyncPass::storeRetried,
                      &TSyncPass::changedWhileSent, &TSyncPass::verifyAndRename})
        if (const int outcome = (this->*step)(c, job); outcome >= 0)
            return outcome;
    return int(TOutcome::Owed);
}

int TSyncPass::replaced(ftp::TFtpClient& c, const ftp::TFtpClient::TReplaceOutcome& r,
                        const TSendEntry& e, const std::string& tag, const TAddMessage& addMessage,
                        SyncEngine::TStoreFault& fault) {
    if (r.Ok) {
        dropResume(e.LocalFileName);
        return int(TOutcome::Sent);
    }
    if (r.Held >= 0) {
        const std::string& shown = e.RelativeName.empty() ? e.HostFileName : e.RelativeName;
        addMessage("the server holds " + std::to_string(r.Held) + " of " + std::to_string(r.Sent) +
                       " bytes sent, the old file is kept and the file sent again : " +
                       EscapeControlCharacters(shown),
                   1);
        if (c.Delete(r.From))
            dropResume(e.LocalFileName);
        else
            addMessage(tag + c.ErrorMessage(), 2);
        return int(TOutcome::Owed);
    }
    addMessage(tag + r.Error, 2);
    if (!c.Connected() || r.Code < 500 || r.Code > 599)
        return int(TOutcome::Owed);
    fault = {SyncEngine::TFaultKind::fkRename, r.Error, {}};
    removeRefused(c, r.From, e.LocalFileName, r.Code);
    return int(TOutcome::ServerRefused);
}

void TSyncPass::removeRefused(ftp::TFtpClient& c, const std::string& temp,
                              const std::string& localFile, int code) {
    // A whole copy the server will not put in place: ours, so it goes too.
    if (c.Connected() && code >= 500 && code <= 599 && c.Delete(temp))
        dropResume(localFile);
}

} // namespace SyncPass

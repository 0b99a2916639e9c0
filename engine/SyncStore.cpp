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

// The file as its name reaches it now (another file may have taken the name).
TLook lookAtName(const std::string& root, const std::string& relative, bool followOutside) {
    const platform::TOpenedFile f = platform::OpenBelow(root, relative, followOutside);
    if (f.Fd < 0)
        return {};
    TLook l = lookAtFd(f.Fd);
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
                                    const std::string& tag, TUploadRun& run,
                                    const TAddMessage& addMessage) {
    if (!UploadOptions.CreateFolders) {
        bool first;
        {
            std::lock_guard lock(run.FolderMutex);
            first = run.MissingFolders.insert(folder).second;
        }
        if (first)
            addMessage("remote folder missing, its files are tried again at the next full pass : " +
                           EscapeControlCharacters(folder) +
                           " (CreateFolders=1 in the configuration section creates it)",
                       1);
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

int TSyncPass::storeEntry(ftp::TFtpClient& c, const TSendEntry& e, const std::string& tag,
                          TUploadRun& run, const TAddMessage& addMessage) {
    const std::string& shown = e.RelativeName.empty() ? e.HostFileName : e.RelativeName;
    const std::string folder = remoteFolderOf(e.HostFileName);
    {
        std::lock_guard lock(run.FolderMutex);
        if (run.MissingFolders.count(folder))
            return int(TOutcome::Owed);
    }
    // What the search accepted, reached from the local folder: a link
    // swapped in since then cannot lead the read outside. An entry queued
    // from elsewhere is read from its own folder.
    const bool below = !localFolder_.empty() &&
                       e.LocalFileName.compare(0, localFolder_.size(), localFolder_) == 0;
    const std::string root = below ? localFolder_ : platform::FolderOf(e.LocalFileName);
    const std::string relative =
        below ? e.LocalFileName.substr(localFolder_.size())
              : e.LocalFileName.substr(std::min(e.LocalFileName.size(), root.size() + 1));
    const bool follow = UploadOptions.FollowLinksOutside;
    const platform::TOpenedFile opened = platform::OpenBelow(root, relative, follow);
    if (opened.Fd < 0) {
        const int err = opened.Error;
        if (err == EXDEV) {
            addMessage("link leads outside the local folder, not sent : " +
                           EscapeControlCharacters(shown),
                       1);
            return int(TOutcome::Refused);
        }
        addMessage(tag + "Cannot open " + e.LocalFileName + ": " + std::strerror(err), 2);
        // No permission, or a link loop, lasts; anything else (too many
        // open files, an interrupted call, an I/O error, a file deleted
        // since the search) may pass: the next pass decides again.
        return int(err == EACCES || err == EPERM || err == ELOOP || err == EISDIR
                       ? TOutcome::Refused
                       : TOutcome::Owed);
    }
    TFdCloser closer{opened.Fd};
    const TLook before = lookAtFd(opened.Fd);
    if (!before.ok || !before.at.Regular) {
        addMessage(tag + "Cannot open " + e.LocalFileName + ": not a regular file", 2);
        return int(TOutcome::Refused);
    }
    if ((e.Dev != 0 || e.Ino != 0) && (before.at.Id.Device != e.Dev || before.at.Id.Index != e.Ino)) {
        // Another file took the name since the search: it is decided on anew.
        addMessage(tag + e.LocalFileName + " was replaced since the search; sent by the next pass",
                   2);
        return int(TOutcome::Owed);
    }

    const bool temp = UploadOptions.TempUpload;
    const std::string target = temp ? TemporaryName(e.HostFileName) : e.HostFileName;
    const TResumeRecord now{target, before.at.Id.Device, before.at.Id.Index, before.at.Size,
                            before.at.LastWrite};
    std::int64_t offset = 0;
    if (temp) {
        // A cut store of this very file continues from what the server holds.
        const std::optional<TResumeRecord> earlier = takeResume(e.LocalFileName);
        if (earlier && *earlier == now && now.Size >= UploadOptions.ResumeFrom) {
            std::int64_t held = -1;
            if (c.Size(target, held) && held > 0 && held < now.Size) {
                offset = held;
                addMessage("resumed at byte " + std::to_string(held) + " of " +
                               std::to_string(now.Size) + " : " + EscapeControlCharacters(shown),
                           1);
            } else if (!c.Connected()) {
                addMessage(tag + c.ErrorMessage(), 2);
                return int(TOutcome::Owed);
            }
        }
        putResume(e.LocalFileName, now);
        if (now.Size >= UploadOptions.SaveBeforeStoreFrom && OnResumePoint) {
            std::lock_guard lock(resumePointMutex_);
            OnResumePoint();
        }
    }
    c.LocalFileName = e.LocalFileName;
    c.LocalFileDescriptor = opened.Fd;
    c.HostFileName = target;
    c.ResumeOffset = offset;
    // The check and rename ride with the next stores where nothing must come
    // between them (a hash, a time).
    const bool later = temp && !UploadOptions.VerifyHash && !UploadOptions.PreserveTimes &&
                       c.CanReplaceLater();
    c.AskSizeAfterStore = temp && !isSftp(c) && !later;
    bool stored = putRetried(c, tag, addMessage);
    if (!stored && offset > 0 && c.Connected() && c.LastResponseCode() >= 400 &&
        !c.DataConnectionFailed()) {
        // The server will not append (ProFTPD says 451): the whole file, then.
        if (!run.NoResumeSaid.exchange(true))
            addMessage(tag + c.ErrorMessage() +
                           " : the server will not resume a store, the whole file is sent",
                       2);
        c.ResumeOffset = offset = 0;
        stored = putRetried(c, tag, addMessage);
    }
    if (!stored && temp && offset == 0 && c.Connected() && !c.RefusedBeforeSending() &&
        c.LastResponseCode() >= 500 && c.Delete(target)) {
        // A leftover of ours under the temporary name, which this server
        // will not store over (ProFTPD's AllowOverwrite off): gone, try again.
        stored = putRetried(c, tag, addMessage);
    }
    c.ResumeOffset = 0;
    if (!stored && c.Connected() && !c.RefusedBeforeSending() &&
        (c.LastResponseCode() == 550 || c.LastResponseCode() == 553)) {
        // Refused as a store into a missing folder is: find out.
        const std::string refusal = c.ErrorMessage();
        bool exists = true;
        if (isSftp(c))
            exists = c.LastResponseCode() != 550;
        else if (!c.FolderExists(folder.empty() ? "." : folder, exists))
            exists = true;
        if (!exists) {
            addMessage(tag + refusal, 2);
            if (!remoteFolderMissing(c, folder, tag, run, addMessage)) {
                c.LocalFileDescriptor = -1;
                return int(TOutcome::Owed);
            }
            stored = putRetried(c, tag, addMessage);
        } else if (madeMeanwhile(run, folder)) {
            // Another connection made the folder after this store was refused.
            stored = putRetried(c, tag, addMessage);
        } else {
            // The folder is there: the refusal stands, as the server worded it.
            c.LocalFileDescriptor = -1;
            addMessage(tag + refusal, 2);
            return int(c.Connected() ? TOutcome::ServerRefused : TOutcome::Owed);
        }
    }
    c.LocalFileDescriptor = -1;
    c.AskSizeAfterStore = false;
    if (!stored) {
        addMessage(tag + c.ErrorMessage(), 2);
        if (c.RefusedBeforeSending())
            return int(TOutcome::Refused);
        const int code = c.LastResponseCode();
        return int(c.Connected() && code >= 500 && code <= 599 ? TOutcome::ServerRefused
                                                                : TOutcome::Owed);
    }

    // A file written meanwhile is not put in place: sent again by a later pass.
    auto changedSince = [&] {
        return !(lookAtFd(opened.Fd) == before) ||
               !(lookAtName(root, relative, follow) == before);
    };
    // Read as it looked when its writer closed it (or moved it in): done.
    auto writerDone = [&] {
        if (!UploadOptions.SavedLooks)
            return false;
        const auto saved = UploadOptions.SavedLooks->Find(e.LocalFileName);
        return saved && *saved == platform::TSavedLook{before.at.Id.Device, before.at.Id.Index,
                                                       before.at.Size, before.at.LastWrite};
    };
    bool changed = changedSince();
    if (!changed && temp) {
        // Put in place only once it has been quiet for a while, read included,
        // or once its writer is known to be done with what was read.
        const auto quiet = UploadOptions.Quiet.count();
        for (std::int64_t age = msSince(before.at.LastWrite); age < quiet && !changed && !writerDone();
             age = msSince(before.at.LastWrite)) {
            if (platform::IsCancelled(c.CancelToken))
                return int(TOutcome::Owed); // what is left is ours, under its temporary name
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(
                50, std::max<std::int64_t>(1, quiet - age))));
            changed = changedSince();
        }
    }
    if (changed) {
        addMessage("changed while it was sent, sent again once it is quiet : " +
                       EscapeControlCharacters(shown),
                   1);
        if (temp) {
            if (c.Delete(target) || c.Connected())
                dropResume(e.LocalFileName);
            else
                addMessage(tag + c.ErrorMessage(), 2);
        }
        return int(TOutcome::Owed);
    }
    if (!temp) {
        preserveTime(c, e.HostFileName, secondsOf(before.at.LastWrite), tag, run, addMessage);
        return int(TOutcome::Sent);
    }

    if (later && c.ReplaceLater(target, e.HostFileName))
        return int(TOutcome::RenameWaits);
    // What arrived, before it takes the name.
    std::int64_t held = c.StoredSize();
    if (held < 0 && !c.Size(target, held)) {
        const int code = c.LastResponseCode();
        if (!c.Connected() || (code != 500 && code != 502 && code != 504)) {
            addMessage(tag + c.ErrorMessage(), 2);
            return int(TOutcome::Owed);
        }
        // A server without SIZE: the store's own reply is all there is.
        held = c.BytesStored();
    }
    if (held != c.BytesStored()) {
        addMessage("the server holds " + std::to_string(held) + " of " +
                       std::to_string(c.BytesStored()) +
                       " bytes sent, the old file is kept and the file sent again : " +
                       EscapeControlCharacters(shown),
                   1);
        if (c.Delete(target))
            dropResume(e.LocalFileName);
        else
            addMessage(tag + c.ErrorMessage(), 2);
        return int(TOutcome::Owed);
    }
    if (UploadOptions.VerifyHash) {
        std::string algorithm, remote;
        if (c.RemoteHash(target, algorithm, remote)) {
            if (ftp::FileHash(opened.Fd, algorithm) != remote) {
                addMessage("the server's copy differs from the file (" + algorithm +
                               "), the old file is kept and the file sent again : " +
                               EscapeControlCharacters(shown),
                           1);
                if (c.Delete(target))
                    dropResume(e.LocalFileName);
                return int(TOutcome::Owed);
            }
        } else if (algorithm.empty() && c.ErrorMessage().empty()) {
            if (!run.NoHashSaid.exchange(true))
                addMessage(tag + "Verify=hash: the server offers no hash command (HASH, XSHA256, "
                                 "XSHA1, XMD5, XCRC); what arrived is checked by its size",
                           2);
        } else {
            addMessage(tag + c.ErrorMessage(), 2);
            return int(TOutcome::Owed);
        }
    }
    if (!c.Rename(target, e.HostFileName)) {
        addMessage(tag + c.ErrorMessage(), 2);
        const int code = c.LastResponseCode();
        removeRefused(c, target, e.LocalFileName, code);
        return int(c.Connected() && code >= 500 && code <= 599 ? TOutcome::ServerRefused
                                                                : TOutcome::Owed);
    }
    dropResume(e.LocalFileName);
    preserveTime(c, e.HostFileName, secondsOf(before.at.LastWrite), tag, run, addMessage);
    return int(TOutcome::Sent);
}

int TSyncPass::replaced(ftp::TFtpClient& c, const ftp::TFtpClient::TReplaceOutcome& r,
                        const TSendEntry& e, const std::string& tag,
                        const TAddMessage& addMessage) {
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
    removeRefused(c, r.From, e.LocalFileName, r.Code);
    return int(c.Connected() && r.Code >= 500 && r.Code <= 599 ? TOutcome::ServerRefused
                                                                : TOutcome::Owed);
}

void TSyncPass::removeRefused(ftp::TFtpClient& c, const std::string& temp,
                              const std::string& localFile, int code) {
    // A whole copy the server will not put in place: ours, so it goes too.
    if (c.Connected() && code >= 500 && code <= 599 && c.Delete(temp))
        dropResume(localFile);
}

} // namespace SyncPass

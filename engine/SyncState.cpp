#include "engine/SyncState.h"

#include "platform/ConfigPath.h"
#include "platform/FileIo.h"
#include "platform/Paths.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace SyncState {

namespace {

// --- Target and file name ---------------------------------------------------

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

std::string trimBlanks(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// "host", "host:port", "[v6]:port" or a bare v6 address, as the FTP client
// reads the field; the port made explicit so "h" and "h:21" are one target.
std::string normaliseHost(const std::string& field) {
    std::string h = trimBlanks(field);
    std::transform(h.begin(), h.end(), h.begin(), lowerAscii);
    if (h.empty())
        return h;
    std::string name, port;
    if (h[0] == '[') {
        const auto close = h.find(']');
        if (close == std::string::npos)
            return h;
        name = h.substr(0, close + 1);
        const std::string rest = h.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            return h;
        if (!rest.empty())
            port = rest.substr(1);
    } else if (const auto colons = std::count(h.begin(), h.end(), ':'); colons == 1) {
        name = h.substr(0, h.find(':'));
        port = h.substr(h.find(':') + 1);
    } else if (colons > 1) {
        name = "[" + h + "]";
    } else {
        name = h;
    }
    if (!port.empty() && std::all_of(port.begin(), port.end(), ::isdigit))
        port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
    return name + ":" + (port.empty() ? "21" : port);
}

std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string sanitised(std::string_view s, std::size_t maxLength) {
    std::string out;
    for (unsigned char c : s) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        out.push_back(plain ? char(c) : '_');
    }
    if (out.size() > maxLength)
        out.erase(0, out.size() - maxLength); // the end tells folders apart best
    if (!out.empty() && out[0] == '.')
        out[0] = '_'; // no hidden files
    return out.empty() ? "_" : out;
}

// --- Encoding ---------------------------------------------------------------

constexpr std::array<char, 8> kMagic = {'W', 'M', 'S', 'T', 'A', 'T', 'E', '\n'};
// Version 2 names its target after the header; version 3 adds the refused
// files and the stores that may be resumed after the pending ones.
// Versions 1 and 2 are still read.
constexpr std::uint32_t kVersion = 3;
constexpr std::uint32_t kVersionWithoutRefused = 2;
constexpr std::uint32_t kVersionWithoutTarget = 1;
// magic, version, total length, last pass start, known count, pending count
constexpr std::size_t kHeaderSize = 8 + 4 + 8 + 8 + 8 + 8;
constexpr std::size_t kChecksumSize = 4;

// CRC-32C (Castagnoli), reflected, table-driven.
const std::array<std::uint32_t, 256>& crcTable() {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

std::uint32_t crc32c(std::string_view data) {
    const auto& t = crcTable();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data)
        c = t[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void putFixed(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(char((v >> (8 * i)) & 0xFF));
}

std::uint64_t getFixed(std::string_view in, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= std::uint64_t(static_cast<unsigned char>(in[at + std::size_t(i)])) << (8 * i);
    return v;
}

void putVarint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(char((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(char(v));
}

std::uint64_t zigzag(std::int64_t v) {
    return (std::uint64_t(v) << 1) ^ std::uint64_t(v >> 63);
}

std::int64_t unzigzag(std::uint64_t v) {
    return std::int64_t(v >> 1) ^ -std::int64_t(v & 1);
}

std::size_t sharedPrefix(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    return std::size_t(std::mismatch(a.begin(), a.begin() + std::ptrdiff_t(n), b.begin()).first -
                       a.begin());
}

// Sorted paths share long prefixes (the folders), so each path is stored as
// the length it shares with the one before and the rest.
void putPath(std::string& out, const std::string& path, const std::string*& previous) {
    const std::size_t shared = previous ? sharedPrefix(*previous, path) : 0;
    putVarint(out, shared);
    putVarint(out, path.size() - shared);
    out.append(path, shared);
    previous = &path;
}

class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    bool varint(std::uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ >= in_.size())
                return false;
            const auto b = static_cast<unsigned char>(in_[at_++]);
            v |= std::uint64_t(b & 0x7F) << shift;
            if ((b & 0x80) == 0)
                return shift < 63 || b <= 1;
        }
        return false;
    }
    // Rebuilds the next path in place from the one before it.
    bool path(std::string& buf) {
        std::uint64_t shared = 0, rest = 0;
        if (!varint(shared) || !varint(rest) || shared > buf.size() || rest > in_.size() - at_)
            return false;
        buf.resize(std::size_t(shared));
        buf.append(in_.substr(at_, std::size_t(rest)));
        at_ += std::size_t(rest);
        return true;
    }
    // A length, then that many bytes.
    bool text(std::string& out) {
        std::uint64_t n = 0;
        if (!varint(n) || n > in_.size() - at_)
            return false;
        out.assign(in_.substr(at_, std::size_t(n)));
        at_ += std::size_t(n);
        return true;
    }
    std::size_t left() const { return in_.size() - at_; }

private:
    std::string_view in_;
    std::size_t at_ = 0;
};

// --- Files ------------------------------------------------------------------

std::string errorText(int err) {
    return std::strerror(err);
}

// Renames a bad file aside under the first free name; returns that name, or
// "" with err set.
std::string setAside(const std::string& path, int& err) {
    for (int n = 0; n < 1000; ++n) {
        const std::string aside = path + ".bad" + (n ? "." + std::to_string(n) : "");
        err = platform::RenameToFreeName(path, aside);
        if (err == EEXIST)
            continue;
        return err == 0 ? aside : std::string();
    }
    err = EEXIST;
    return {};
}

} // namespace

TTarget TTarget::FromFields(const std::string& hostField, const std::string& user,
                            const std::string& localFolder, const std::string& remoteFolder) {
    TTarget t;
    t.Host = normaliseHost(hostField);
    t.User = user;
    t.LocalFolder = platform::IncludeTrailingPathDelimiter(platform::ExpandFileName(localFolder));
    t.RemoteFolder = remoteFolder;
    std::replace(t.RemoteFolder.begin(), t.RemoteFolder.end(), '\\', '/');
    if (t.RemoteFolder.empty() || t.RemoteFolder.back() != '/')
        t.RemoteFolder.push_back('/');
    return t;
}

bool TState::operator==(const TState& other) const {
    if (LastPassStart != other.LastPassStart || PendingFiles != other.PendingFiles ||
        RefusedFiles != other.RefusedFiles || Resumable != other.Resumable ||
        KnownFiles.size() != other.KnownFiles.size())
        return false;
    for (const auto& [path, known] : KnownFiles) {
        const auto it = other.KnownFiles.find(path);
        if (it == other.KnownFiles.end() || it->second.LastWrite != known.LastWrite ||
            it->second.Size != known.Size)
            return false;
    }
    return true;
}

std::string StateFileName(const TTarget& target) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const std::string* field :
         {&target.Host, &target.User, &target.LocalFolder, &target.RemoteFolder}) {
        // The length first, so no two different targets feed the same bytes.
        h = fnv1a(h, std::to_string(field->size()) + ":");
        h = fnv1a(h, *field);
    }
    std::string tail = target.LocalFolder;
    while (!tail.empty() && tail.back() == '/')
        tail.pop_back();
    while (!tail.empty() && tail.front() == '/')
        tail.erase(0, 1);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return sanitised(target.User, 32) + "@" + sanitised(target.Host, 64) + "-" +
           (tail.empty() ? std::string("root") : sanitised(tail, 48)) + "-" + hex + ".state";
}

namespace {

void putText(std::string& out, const std::string& text) {
    putVarint(out, text.size());
    out += text;
}

std::string describe(const TTarget& t) {
    return t.User + "@" + t.Host + t.RemoteFolder + " from " + t.LocalFolder;
}

} // namespace

namespace {

// The encoded form of state, naming target as its own.
std::string encode(const TState& state, const TTarget& target) {
    std::vector<const std::pair<const std::string, SyncPass::TKnownFile>*> known;
    known.reserve(state.KnownFiles.size());
    std::size_t pathBytes = 0;
    for (const auto& entry : state.KnownFiles) {
        known.push_back(&entry);
        pathBytes += entry.first.size();
    }
    std::sort(known.begin(), known.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    std::vector<const std::string*> pending;
    pending.reserve(state.PendingFiles.size());
    for (const std::string& p : state.PendingFiles)
        pending.push_back(&p);
    std::sort(pending.begin(), pending.end(), [](const auto* a, const auto* b) { return *a < *b; });
    std::vector<const std::string*> refused;
    refused.reserve(state.RefusedFiles.size());
    for (const std::string& p : state.RefusedFiles)
        refused.push_back(&p);
    std::sort(refused.begin(), refused.end(), [](const auto* a, const auto* b) { return *a < *b; });

    std::string out;
    out.reserve(kHeaderSize + pathBytes + 24 * known.size() + kChecksumSize);
    out.append(kMagic.data(), kMagic.size());
    putFixed(out, kVersion, 4);
    putFixed(out, 0, 8); // total length, known at the end
    putFixed(out, std::uint64_t(state.LastPassStart), 8);
    putFixed(out, known.size(), 8);
    putFixed(out, pending.size(), 8);
    for (const std::string* field :
         {&target.Host, &target.User, &target.LocalFolder, &target.RemoteFolder})
        putText(out, *field);

    const std::string* previous = nullptr;
    platform::TFileTime lastTime = 0;
    for (const auto* entry : known) {
        putPath(out, entry->first, previous);
        // Times of one tree lie close together: the difference is shorter.
        // Modulo 2^64, so that any two times have a difference.
        putVarint(out, zigzag(std::int64_t(std::uint64_t(entry->second.LastWrite) -
                                           std::uint64_t(lastTime))));
        putVarint(out, zigzag(entry->second.Size));
        lastTime = entry->second.LastWrite;
    }
    previous = nullptr;
    for (const std::string* p : pending)
        putPath(out, *p, previous);
    putVarint(out, refused.size());
    previous = nullptr;
    for (const std::string* p : refused)
        putPath(out, *p, previous);
    std::vector<const std::pair<const std::string, SyncPass::TResumeRecord>*> resumable;
    for (const auto& entry : state.Resumable)
        resumable.push_back(&entry);
    std::sort(resumable.begin(), resumable.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    putVarint(out, resumable.size());
    previous = nullptr;
    for (const auto* entry : resumable) {
        const SyncPass::TResumeRecord& r = entry->second;
        putPath(out, entry->first, previous);
        putText(out, r.TempName);
        putVarint(out, r.Dev);
        putVarint(out, r.Ino);
        putVarint(out, zigzag(r.Size));
        putVarint(out, zigzag(r.LastWrite));
    }

    const std::uint64_t total = out.size() + kChecksumSize;
    for (int i = 0; i < 8; ++i)
        out[12 + std::size_t(i)] = char((total >> (8 * i)) & 0xFF);
    putFixed(out, crc32c(out), 4);
    return out;
}

} // namespace

std::string Encode(const TState& state) {
    return encode(state, state.Target.value_or(TTarget{}));
}

std::string Decode(const std::string& bytes, TState& state) {
    state = TState{};
    const std::string_view in = bytes;
    if (in.empty())
        return "is empty";
    const std::string_view magic(kMagic.data(), kMagic.size());
    if (in.substr(0, magic.size()) != magic.substr(0, std::min(in.size(), magic.size())))
        return "is not a state file";
    if (in.size() < 12)
        return "is truncated";
    const auto version = std::uint32_t(getFixed(in, 8, 4));
    if (version != kVersion && version != kVersionWithoutRefused &&
        version != kVersionWithoutTarget)
        return "has format version " + std::to_string(version) + ", this program reads versions " +
               std::to_string(kVersionWithoutTarget) + " to " + std::to_string(kVersion);
    if (in.size() < kHeaderSize + kChecksumSize)
        return "is truncated";
    const std::uint64_t total = getFixed(in, 12, 8);
    if (in.size() < total)
        return "is truncated";
    if (in.size() > total)
        return "is damaged (data after its end)";
    const std::size_t body = in.size() - kChecksumSize;
    if (crc32c(in.substr(0, body)) != std::uint32_t(getFixed(in, body, 4)))
        return "is damaged (checksum mismatch)";

    const std::string damaged = "is damaged (bad records)";
    const std::uint64_t knownCount = getFixed(in, 28, 8);
    const std::uint64_t pendingCount = getFixed(in, 36, 8);
    Reader r(in.substr(kHeaderSize, body - kHeaderSize));
    if (version != kVersionWithoutTarget) {
        TTarget target;
        for (std::string* field :
             {&target.Host, &target.User, &target.LocalFolder, &target.RemoteFolder})
            if (!r.text(*field))
                return damaged;
        state.Target = std::move(target);
    }
    // Every record takes two bytes at least: no count may promise more.
    if (knownCount > r.left() / 2 || pendingCount > r.left() / 2)
        return damaged;
    state.LastPassStart = platform::TFileTime(getFixed(in, 20, 8));
    state.KnownFiles.reserve(std::size_t(knownCount));
    std::string path;
    platform::TFileTime lastTime = 0;
    for (std::uint64_t i = 0; i < knownCount; ++i) {
        std::uint64_t time = 0, size = 0;
        if (!r.path(path) || !r.varint(time) || !r.varint(size))
            return damaged;
        lastTime = platform::TFileTime(std::uint64_t(lastTime) + std::uint64_t(unzigzag(time)));
        if (!state.KnownFiles.try_emplace(path, SyncPass::TKnownFile{lastTime, unzigzag(size)})
                 .second)
            return damaged;
    }
    path.clear();
    state.PendingFiles.reserve(std::size_t(pendingCount));
    for (std::uint64_t i = 0; i < pendingCount; ++i)
        if (!r.path(path) || !state.PendingFiles.insert(path).second)
            return damaged;
    if (version == kVersion) {
        std::uint64_t refusedCount = 0;
        if (!r.varint(refusedCount) || refusedCount > r.left() / 2)
            return damaged;
        path.clear();
        state.RefusedFiles.reserve(std::size_t(refusedCount));
        for (std::uint64_t i = 0; i < refusedCount; ++i)
            if (!r.path(path) || !state.RefusedFiles.insert(path).second)
                return damaged;
        std::uint64_t resumableCount = 0;
        if (!r.varint(resumableCount) || resumableCount > r.left() / 6)
            return damaged;
        path.clear();
        for (std::uint64_t i = 0; i < resumableCount; ++i) {
            SyncPass::TResumeRecord rec;
            std::uint64_t size = 0, time = 0;
            if (!r.path(path) || !r.text(rec.TempName) || !r.varint(rec.Dev) ||
                !r.varint(rec.Ino) || !r.varint(size) || !r.varint(time))
                return damaged;
            rec.Size = unzigzag(size);
            rec.LastWrite = platform::TFileTime(unzigzag(time));
            if (!state.Resumable.try_emplace(path, std::move(rec)).second)
                return damaged;
        }
    }
    if (r.left() != 0)
        return damaged;
    return {};
}

TStateStore::TStateStore(std::string folder) : folder_(std::move(folder)) {
    while (folder_.size() > 1 && platform::IsPathDelimiter(folder_, folder_.size() - 1))
        folder_.pop_back();
}

std::string TStateStore::DefaultFolder() {
    return platform::StateFolder();
}

std::string TStateStore::FilePath(const TTarget& target) const {
    return folder_ + platform::PathDelim + StateFileName(target);
}

std::string UnsafeStateFolder(const std::string& folder) {
    const std::string why = platform::OthersMayWrite(folder);
    if (why.empty())
        return {};
    return "The state folder " + folder + " " + why + ": make it yours alone (chmod 700 " + folder +
           ")";
}

LoadResult TStateStore::Load(const TTarget& target) const {
    LoadResult result;
    const std::string path = FilePath(target);
    if (std::string why = UnsafeStateFolder(folder_); !why.empty()) {
        result.Status = LoadResult::EStatus::Unreadable;
        result.Reason = std::move(why);
        return result;
    }
    std::string bytes;
    platform::TReadOptions how;
    how.NoFollow = true;
    how.RegularOnly = true;
    int err = platform::ReadWholeFile(path, bytes, how);
    std::string why;
    if (err == ELOOP) {
        why = "is a symbolic link, which is never followed";
    } else if (err == platform::kNotRegularFile) {
        why = "is not a regular file";
    } else if (err == ENOENT || err == ENOTDIR) {
        // First use of the target; or the folder is no folder, so no state
        // can be there (its saves fail and say so).
        return result;
    } else if (err != 0) {
        // Too many open files, an I/O error, no permission: the bytes may be
        // a good state, so they stay where they are for the next read.
        result.Status = LoadResult::EStatus::Unreadable;
        result.Reason = "The state file " + path + " cannot be read (" + errorText(err) + ")";
        return result;
    } else {
        why = Decode(bytes, result.State);
        // A copy of another target's file would pass its files off as sent.
        if (why.empty() && result.State.Target && !(*result.State.Target == target))
            why = "was written for another target (" + describe(*result.State.Target) + ")";
    }
    if (why.empty()) {
        result.Status = LoadResult::EStatus::Loaded;
        result.State.Target = target;
        return result;
    }
    result.State = TState{};
    result.Status = LoadResult::EStatus::Bad;
    result.Reason = "The state file " + path + " " + why;
    if (const std::string aside = setAside(path, err); !aside.empty())
        result.Reason += "; it was set aside as " + aside;
    else
        result.Reason += "; it could not be set aside (" + errorText(err) + ")";
    return result;
}

SaveResult TStateStore::Save(const TTarget& target, const TState& state) {
    SaveResult result;
    const std::string name = StateFileName(target);
    const std::string path = folder_ + platform::PathDelim + name;
    if (const int err = platform::ForceDirectories(folder_, 0700)) {
        result.Message = "Cannot write the state file " + path + ": its folder cannot be made (" +
                         errorText(err) + ")";
        return result;
    }
    if (const std::string why = UnsafeStateFolder(folder_); !why.empty()) {
        result.Message = "Cannot write the state file " + path + ": " + why;
        return result;
    }
    // Copies left by saves of processes that died mid-write.
    platform::RemoveDeadAtomicCopies(path);
    platform::TAtomicWrite how;
    how.CreateMode = 0600;
    if (const int err = platform::WriteFileAtomically(path, encode(state, target), how)) {
        result.Message = "Cannot write the state file " + path + ": " + errorText(err);
        return result;
    }
    result.Ok = true;
    return result;
}

} // namespace SyncState

// The bytes of a state file and of its journal: what is written, and how it
// is read back, checked at every step.

#include "engine/SyncStateCodec.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace SyncState::detail {

std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// --- Encoding ---------------------------------------------------------------

constexpr std::array<char, 8> kMagic = {'W', 'M', 'S', 'T', 'A', 'T', 'E', '\n'};
// Version 2 names its target after the header; version 3 adds the refused
// files and the stores that may be resumed after the pending ones; version 4
// the files this program sent, after those (kVersion). Versions 1 to 3 are
// still read.
constexpr std::uint32_t kVersionWithoutSent = 3;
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

std::size_t sharedPrefix(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    return std::size_t(std::mismatch(a.begin(), a.begin() + std::ptrdiff_t(n), b.begin()).first -
                       a.begin());
}

// Paths of one folder share it, so each path is stored as the length it
// shares with the one before and the rest.
void putPath(std::string& out, std::string_view path, std::string_view previous) {
    const std::size_t shared = sharedPrefix(previous, path);
    putVarint(out, shared);
    putVarint(out, path.size() - shared);
    out.append(path.substr(shared));
}

void putPath(std::string& out, const std::string& path, const std::string*& previous) {
    putPath(out, path, previous ? std::string_view(*previous) : std::string_view());
    previous = &path;
}

// Times of one tree lie close together: the difference is shorter. Modulo
// 2^64, so that any two times have a difference.
void putTimeAndSize(std::string& out, const SyncPass::TKnownFile& value,
                    platform::TFileTime& lastTime) {
    putVarint(out, zigzag(std::int64_t(std::uint64_t(value.LastWrite) - std::uint64_t(lastTime))));
    putVarint(out, zigzag(value.Size));
    lastTime = value.LastWrite;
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
    bool timeAndSize(SyncPass::TKnownFile& value, platform::TFileTime& lastTime) {
        std::uint64_t time = 0, size = 0;
        if (!varint(time) || !varint(size))
            return false;
        lastTime = platform::TFileTime(std::uint64_t(lastTime) + std::uint64_t(unzigzag(time)));
        value = {lastTime, unzigzag(size)};
        return true;
    }
    bool fixed(std::uint64_t& v, int bytes) {
        if (in_.size() - at_ < std::size_t(bytes))
            return false;
        v = getFixed(in_, at_, bytes);
        at_ += std::size_t(bytes);
        return true;
    }
    std::size_t left() const { return in_.size() - at_; }

private:
    std::string_view in_;
    std::size_t at_ = 0;
};

void putText(std::string& out, const std::string& text) {
    putVarint(out, text.size());
    out += text;
}

// The paths of a set in path order, each sharing what it can with the one
// before; their number goes elsewhere.
void putPaths(std::string& out, const std::unordered_set<std::string>& set) {
    std::vector<const std::string*> paths;
    paths.reserve(set.size());
    for (const std::string& p : set)
        paths.push_back(&p);
    std::sort(paths.begin(), paths.end(), [](const auto* a, const auto* b) { return *a < *b; });
    const std::string* previous = nullptr;
    for (const std::string* p : paths)
        putPath(out, *p, previous);
}

// The resume records, their number first.
void putResumable(std::string& out,
                  const std::unordered_map<std::string, SyncPass::TResumeRecord>& records) {
    std::vector<const std::pair<const std::string, SyncPass::TResumeRecord>*> sorted;
    sorted.reserve(records.size());
    for (const auto& entry : records)
        sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    putVarint(out, sorted.size());
    const std::string* previous = nullptr;
    for (const auto* entry : sorted) {
        const SyncPass::TResumeRecord& r = entry->second;
        putPath(out, entry->first, previous);
        putText(out, r.TempName);
        putVarint(out, r.Dev);
        putVarint(out, r.Ino);
        putVarint(out, zigzag(r.Size));
        putVarint(out, zigzag(r.LastWrite));
    }
}

// count paths into set; false when they do not read or repeat one.
bool readPaths(Reader& r, std::uint64_t count, std::unordered_set<std::string>& set) {
    std::string path;
    set.reserve(std::size_t(count));
    for (std::uint64_t i = 0; i < count; ++i)
        if (!r.path(path) || !set.insert(path).second)
            return false;
    return true;
}

// The resume records as putResumable wrote them.
bool readResumable(Reader& r, std::unordered_map<std::string, SyncPass::TResumeRecord>& records) {
    std::uint64_t count = 0;
    if (!r.varint(count) || count > r.left() / 6)
        return false;
    std::string path;
    for (std::uint64_t i = 0; i < count; ++i) {
        SyncPass::TResumeRecord rec;
        std::uint64_t size = 0, time = 0;
        if (!r.path(path) || !r.text(rec.TempName) || !r.varint(rec.Dev) || !r.varint(rec.Ino) ||
            !r.varint(size) || !r.varint(time))
            return false;
        rec.Size = unzigzag(size);
        rec.LastWrite = platform::TFileTime(unzigzag(time));
        if (!records.try_emplace(path, std::move(rec)).second)
            return false;
    }
    return true;
}

// Each file of a set as a path and its time and size. Folders in path order,
// so that neighbours share what they can; the names of each in the order its
// last listing gave them, which the next pass's look-ups expect.
void putFiles(std::string& out, const SyncPass::TKnownFiles& known) {
    std::vector<std::size_t> folders(known.FolderCount());
    for (std::size_t i = 0; i < folders.size(); ++i)
        folders[i] = i;
    std::sort(folders.begin(), folders.end(), [&known](std::size_t a, std::size_t b) {
        return known.FolderKey(a) < known.FolderKey(b);
    });
    std::string path, previous;
    platform::TFileTime lastTime = 0;
    for (const std::size_t folder : folders) {
        known.ForEachIn(folder, [&](std::string_view name, const SyncPass::TKnownFile& value) {
            path.assign(known.FolderKey(folder)).append(name);
            putPath(out, path, previous);
            path.swap(previous);
            putTimeAndSize(out, value, lastTime);
        });
    }
}

// count files as putFiles wrote them into set; false when they do not read
// or repeat one.
bool readFiles(Reader& r, std::uint64_t count, SyncPass::TKnownFiles& set) {
    std::string path;
    platform::TFileTime lastTime = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        SyncPass::TKnownFile value;
        if (!r.path(path) || !r.timeAndSize(value, lastTime) || !set.Set(path, value))
            return false;
    }
    return true;
}

// The encoded form of state, naming target as its own.
std::string encode(const TState& state, const TTarget& target) {
    const SyncPass::TKnownFiles& known = state.KnownFiles;
    std::string out;
    out.reserve(kHeaderSize + 32 * known.size() + kChecksumSize);
    out.append(kMagic.data(), kMagic.size());
    putFixed(out, kVersion, 4);
    putFixed(out, 0, 8); // total length, known at the end
    putFixed(out, std::uint64_t(state.LastPassStart), 8);
    putFixed(out, known.size(), 8);
    putFixed(out, state.PendingFiles.size(), 8);
    for (const std::string* field :
         {&target.Host, &target.User, &target.LocalFolder, &target.RemoteFolder})
        putText(out, *field);

    putFiles(out, known);
    putPaths(out, state.PendingFiles);
    putVarint(out, state.RefusedFiles.size());
    putPaths(out, state.RefusedFiles);
    putResumable(out, state.Resumable);
    putVarint(out, state.SentFiles.size());
    putFiles(out, state.SentFiles);

    const std::uint64_t total = out.size() + kChecksumSize;
    for (int i = 0; i < 8; ++i)
        out[12 + std::size_t(i)] = char((total >> (8 * i)) & 0xFF);
    putFixed(out, crc32c(out), 4);
    return out;
}

} // namespace SyncState::detail

namespace SyncState {

using namespace detail;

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
    if (version < kVersionWithoutTarget || version > kVersion)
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
    if (!readFiles(r, knownCount, state.KnownFiles) ||
        !readPaths(r, pendingCount, state.PendingFiles))
        return damaged;
    if (version > kVersionWithoutRefused) {
        std::uint64_t refusedCount = 0;
        if (!r.varint(refusedCount) || refusedCount > r.left() / 2 ||
            !readPaths(r, refusedCount, state.RefusedFiles) || !readResumable(r, state.Resumable))
            return damaged;
    }
    if (version > kVersionWithoutSent) {
        std::uint64_t sentCount = 0;
        if (!r.varint(sentCount) || sentCount > r.left() / 2 ||
            !readFiles(r, sentCount, state.SentFiles))
            return damaged;
    }
    if (r.left() != 0)
        return damaged;
    return {};
}

} // namespace SyncState

namespace SyncState::detail {

// --- Journal ----------------------------------------------------------------
//
// "<state file>.journal": what changed since the state file was written
// whole, one record per save. It names the state file it belongs to by the
// length and checksum of that file, so a journal left over from before the
// last whole write is recognised and dropped. Each record carries its own
// length and checksum; records are appended and synced, so a crash or a
// power loss can only cut the last one, which is then as if never written.
//
//   header: magic, version, state file's length (8), its checksum (4), CRC-32C
//           of the bytes before (4)
//   record: body length (4), body, CRC-32C of length and body (4)
//   body:   last pass start (8); changes (varint), each a path (as in the
//           state file), then 1 with time and size, or 0 for a file gone;
//           then for the pending files, the refused files and the resume
//           records each: 0 when as before, or 1 and the whole of it (a
//           number and the paths; the records as in the state file); then
//           the sent files' changes, as the known files' (version 3)

constexpr std::array<char, 8> kJournalMagic = {'W', 'M', 'J', 'O', 'U', 'R', 'N', '\n'};
// Version 1 carried only the pending files beside the known ones; version 2
// no sent files.
constexpr std::uint32_t kJournalVersion = 3;
constexpr std::uint32_t kJournalVersionWithoutSent = 2;
constexpr std::uint32_t kJournalVersionPendingOnly = 1;
constexpr std::size_t kRecordOverhead = 4 + 4;

TBinding bindingOf(std::string_view stateBytes) {
    TBinding b;
    b.Length = stateBytes.size();
    if (stateBytes.size() >= kChecksumSize)
        b.Checksum = std::uint32_t(getFixed(stateBytes, stateBytes.size() - kChecksumSize, 4));
    return b;
}

std::string journalHeader(const TBinding& b) {
    std::string out(kJournalMagic.data(), kJournalMagic.size());
    putFixed(out, kJournalVersion, 4);
    putFixed(out, b.Length, 8);
    putFixed(out, b.Checksum, 4);
    putFixed(out, crc32c(out), 4);
    return out;
}

// Tells sets of paths apart whatever their order, without keeping a copy.
std::uint64_t setDigest(const std::unordered_set<std::string>& paths) {
    std::uint64_t sum = 0, mixed = 0;
    for (const std::string& path : paths) {
        const std::uint64_t h = fnv1a(0xcbf29ce484222325ULL, path);
        sum += h;
        mixed ^= h * 0x9e3779b97f4a7c15ULL;
    }
    return fnv1a(sum ^ (mixed << 1), std::to_string(paths.size()));
}

TSideDigests sideDigests(const TState& state) {
    std::string resumable;
    putResumable(resumable, state.Resumable);
    return {setDigest(state.PendingFiles), setDigest(state.RefusedFiles),
            fnv1a(0xcbf29ce484222325ULL, resumable)};
}

// The changes of a set since its last save: their number, then each a path
// and 1 with time and size, or 0 for a file gone.
void putChanges(std::string& body, const SyncPass::TKnownFiles& set) {
    putVarint(body, set.ChangeCount());
    std::string path, previous;
    platform::TFileTime lastTime = 0;
    set.ForEachChange(
        [&](std::string_view folder, std::string_view name, const SyncPass::TKnownFile* value) {
            path.assign(folder).append(name);
            putPath(body, path, previous);
            path.swap(previous);
            body.push_back(value ? 1 : 0);
            if (value)
                putTimeAndSize(body, *value, lastTime);
        });
}

// The changes putChanges wrote, applied to set when there is one.
bool readChanges(Reader& r, SyncPass::TKnownFiles* set) {
    std::uint64_t changes = 0;
    if (!r.varint(changes) || changes > r.left() / 3)
        return false;
    std::string path;
    platform::TFileTime lastTime = 0;
    for (std::uint64_t i = 0; i < changes; ++i) {
        std::uint64_t present = 0;
        SyncPass::TKnownFile value;
        if (!r.path(path) || !r.fixed(present, 1) || present > 1 ||
            (present == 1 && !r.timeAndSize(value, lastTime)))
            return false;
        if (set && present == 1)
            set->Set(path, value);
        else if (set)
            set->Erase(path);
    }
    return true;
}

std::string journalRecord(const TState& state, const TSideDigests& now,
                          const TSideDigests& written) {
    std::string body;
    putFixed(body, std::uint64_t(state.LastPassStart), 8);
    putChanges(body, state.KnownFiles);
    const bool pending = now.Pending != written.Pending;
    body.push_back(pending ? 1 : 0);
    if (pending) {
        putVarint(body, state.PendingFiles.size());
        putPaths(body, state.PendingFiles);
    }
    const bool refused = now.Refused != written.Refused;
    body.push_back(refused ? 1 : 0);
    if (refused) {
        putVarint(body, state.RefusedFiles.size());
        putPaths(body, state.RefusedFiles);
    }
    const bool resumable = now.Resumable != written.Resumable;
    body.push_back(resumable ? 1 : 0);
    if (resumable)
        putResumable(body, state.Resumable);
    putChanges(body, state.SentFiles);

    std::string out;
    out.reserve(body.size() + kRecordOverhead);
    putFixed(out, body.size(), 4);
    out += body;
    putFixed(out, crc32c(out), 4);
    return out;
}

// Applies one record's body to state, or only reads it through without a
// state; false when it does not parse.
bool applyRecord(std::string_view body, std::uint32_t version, TState* state) {
    Reader r(body);
    std::uint64_t start = 0;
    if (!r.fixed(start, 8) || !readChanges(r, state ? &state->KnownFiles : nullptr))
        return false;
    if (state)
        state->LastPassStart = platform::TFileTime(start);
    // Each side part: 0 as before, or 1 and the whole of it.
    const auto wholeFollows = [&r](bool& follows) {
        std::uint64_t flag = 0;
        if (!r.fixed(flag, 1) || flag > 1)
            return false;
        follows = flag == 1;
        return true;
    };
    const bool sidesAll = version != kJournalVersionPendingOnly;
    for (const int part : {0, 1}) {
        if (part == 1 && !sidesAll)
            break;
        bool follows = false;
        if (!wholeFollows(follows))
            return false;
        if (!follows)
            continue;
        std::uint64_t count = 0;
        std::unordered_set<std::string> paths;
        if (!r.varint(count) || count > r.left() / 2 || !readPaths(r, count, paths))
            return false;
        if (state)
            (part == 0 ? state->PendingFiles : state->RefusedFiles) = std::move(paths);
    }
    if (!sidesAll)
        return r.left() == 0;
    bool follows = false;
    if (!wholeFollows(follows))
        return false;
    if (follows) {
        std::unordered_map<std::string, SyncPass::TResumeRecord> records;
        if (!readResumable(r, records))
            return false;
        if (state)
            state->Resumable = std::move(records);
    }
    if (version != kJournalVersionWithoutSent &&
        !readChanges(r, state ? &state->SentFiles : nullptr))
        return false;
    return r.left() == 0;
}

// Applies the journal bytes to state, loaded from the state file bound.
// Nothing is applied unless every record is sound but a cut last one.
TJournalRead readJournal(std::string_view in, const TBinding& bound, TState& state) {
    TJournalRead result;
    const std::string_view magic(kJournalMagic.data(), kJournalMagic.size());
    result.Status = TJournalRead::EStatus::Damaged;
    if (in.size() < kJournalHeaderSize) {
        result.Why = "is truncated";
        return result;
    }
    // A later version may lay out the rest of its header otherwise.
    const auto version = std::uint32_t(getFixed(in, 8, 4));
    if (in.substr(0, magic.size()) == magic &&
        (version < kJournalVersionPendingOnly || version > kJournalVersion)) {
        result.Why = "has format version " + std::to_string(version) +
                     ", this program reads versions " + std::to_string(kJournalVersionPendingOnly) +
                     " to " + std::to_string(kJournalVersion);
        return result;
    }
    if (in.substr(0, magic.size()) != magic ||
        crc32c(in.substr(0, kJournalHeaderSize - 4)) !=
            std::uint32_t(getFixed(in, kJournalHeaderSize - 4, 4))) {
        result.Why = "has a damaged header";
        return result;
    }
    result.Status = TJournalRead::EStatus::Stale;
    const TBinding binding{getFixed(in, 12, 8), std::uint32_t(getFixed(in, 20, 4))};
    if (!(binding == bound))
        return result; // from before the state file was last written whole
    // The end of a sound record at at, or 0.
    const auto soundEnd = [in](std::size_t at) -> std::size_t {
        const std::size_t left = in.size() - at;
        if (left < kRecordOverhead)
            return 0;
        const std::uint64_t length = getFixed(in, at, 4);
        if (length > left - kRecordOverhead)
            return 0;
        const std::size_t end = at + 4 + std::size_t(length) + 4;
        return crc32c(in.substr(at, end - at - 4)) == std::uint32_t(getFixed(in, end - 4, 4)) ? end
                                                                                              : 0;
    };
    std::vector<std::string_view> bodies;
    std::size_t at = kJournalHeaderSize;
    while (at < in.size()) {
        const std::size_t end = soundEnd(at);
        if (end == 0) {
            // The last save, cut by a crash or a power loss (written in part,
            // or as garbage), never happened. A sound record after it tells
            // damage instead.
            const std::size_t left = in.size() - at;
            const std::uint64_t length = left >= 4 ? getFixed(in, at, 4) : 0;
            const std::size_t next = at + 4 + std::size_t(length) + 4;
            if (left >= kRecordOverhead && length <= left - kRecordOverhead && next < in.size() &&
                soundEnd(next) != 0) {
                result.Status = TJournalRead::EStatus::Damaged;
                result.Why = "is damaged (checksum mismatch at byte " + std::to_string(at) + ")";
                return result;
            }
            break;
        }
        bodies.push_back(in.substr(at + 4, end - at - kRecordOverhead));
        at = end;
    }
    for (const std::string_view body : bodies)
        if (!applyRecord(body, version, nullptr)) {
            result.Status = TJournalRead::EStatus::Damaged;
            result.Why = "is damaged (bad records)";
            return result;
        }
    for (const std::string_view body : bodies)
        applyRecord(body, version, &state);
    result.Status = TJournalRead::EStatus::Applied;
    result.End = at;
    result.Current = version == kJournalVersion;
    return result;
}

} // namespace SyncState::detail

/*
 * Holds the set as numbered folders, each with its names end to end in one string and entries that
 * point into it, so a slot is just two numbers and survives the vectors' growth. Calls by path
 * split off the folder and search it with findIn(); a pass goes through Look() and At(), then
 * Put() or MarkSeen(). Removal only clears kPresent, so entries keep their places until
 * ChangesSaved() has unmarked the changes and compact() may move them. Put(), EraseAt() and
 * MarkSeen() keep the counts in step with the flags.
 */
#include "engine/KnownFiles.h"

#include "platform/Paths.h"

#include <cstring>
#include <stdexcept>

namespace SyncPass {

namespace {

// FNV-1a, wrapping modulo 2^32. The bytes are taken as unsigned char so that those above 127 hash
// alike whether or not char is signed.
std::uint32_t hashName(std::string_view name) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : name) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

} // namespace

TKnownFiles::TKnownFiles(std::initializer_list<std::pair<std::string, TKnownFile>> entries) {
    for (const auto& [path, value] : entries)
        Set(path, value);
}

void TKnownFiles::clear() {
    folders_.clear();
    folderOf_.clear();
    size_ = 0;
    seenPass_ = 0;
    seenTotal_ = 0;
    changed_.clear();
    changesKnown_ = false;
    lookedFolder_.clear();
    // These are numbers into folders_, now empty: a stale lookedAt_ would send the next Look() of
    // the same folder past its end.
    lookedAt_ = kNone;
    lastFor_ = kNone;
}

// Both parts are views into path and last no longer than its bytes. "/a" gives "/" and "a"; "/a/"
// gives "/a/" and an empty name.
std::pair<std::string_view, std::string_view> TKnownFiles::split(std::string_view path) {
    const std::size_t slash = path.rfind(platform::PathDelim);
    if (slash == std::string_view::npos)
        return {std::string_view(), path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::uint32_t TKnownFiles::folderFor(std::string_view key, bool add) {
    // Paths come folder by folder, from a listing or a state file.
    if (lastFor_ < folders_.size() && folders_[lastFor_].key == key)
        return lastFor_;
    keyBuffer_.assign(key);
    const auto it = folderOf_.find(keyBuffer_);
    if (it != folderOf_.end())
        return lastFor_ = it->second;
    if (!add)
        return kNone;
    const auto at = std::uint32_t(folders_.size());
    folders_.emplace_back();
    folders_.back().key = keyBuffer_;
    folderOf_.emplace(keyBuffer_, at);
    return lastFor_ = at;
}

// A power of two, so that a mask can wrap the probe, and at most half full, so that every probe
// meets a free place: 9 entries ask for 20 places and get 32. Entries taken out are indexed as
// well, so that a returning name finds its old place.
void TKnownFiles::buildIndex(const TFolder& f) {
    std::size_t places = 16;
    while (places < 2 * (f.entries.size() + 1))
        places *= 2;
    f.index.assign(places, 0);
    for (std::uint32_t e = 0; e < f.entries.size(); ++e)
        indexEntry(f, e);
}

// Takes the first free place from the hash onwards. It does not look for the name, so each entry
// must be indexed once, with a free place left.
void TKnownFiles::indexEntry(const TFolder& f, std::uint32_t entry) {
    const std::size_t mask = f.index.size() - 1;
    for (std::size_t at = hashName(nameOf(f, f.entries[entry])) & mask;; at = (at + 1) & mask)
        if (f.index[at] == 0) {
            f.index[at] = entry + 1;
            return;
        }
}

// Also finds entries that were taken out, so callers check kPresent, usually through At(). Put()
// can then revive such an entry instead of storing its name twice.
std::uint32_t TKnownFiles::findIn(const TFolder& f, std::string_view name) const {
    if (f.index.empty()) {
        if (f.entries.size() <= kLinear) {
            for (std::uint32_t e = 0; e < f.entries.size(); ++e)
                if (nameOf(f, f.entries[e]) == name)
                    return e;
            return kNone;
        }
        buildIndex(f);
    }
    const std::size_t mask = f.index.size() - 1;
    // A free place proves the name absent: places are never freed one by one, the index is only
    // rebuilt or dropped whole, so no gap can cut a probe short.
    for (std::size_t at = hashName(name) & mask; f.index[at] != 0; at = (at + 1) & mask) {
        const std::uint32_t e = f.index[at] - 1;
        if (nameOf(f, f.entries[e]) == name)
            return e;
    }
    return kNone;
}

const TKnownFile* TKnownFiles::Find(std::string_view path) const {
    const auto [key, name] = split(path);
    // Asks folderOf_ directly because folderFor() is not const: it moves lastFor_ and can add a
    // folder.
    const auto it = folderOf_.find(std::string(key));
    if (it == folderOf_.end())
        return nullptr;
    const TFolder& f = folders_[it->second];
    const std::uint32_t e = findIn(f, name);
    return e != kNone && (f.entries[e].flags & kPresent) ? &f.entries[e].value : nullptr;
}

const TKnownFile& TKnownFiles::at(std::string_view path) const {
    if (const TKnownFile* k = Find(path))
        return *k;
    throw std::out_of_range("not a known file: " + std::string(path));
}

bool TKnownFiles::Set(std::string_view path, const TKnownFile& value) {
    const auto [key, name] = split(path);
    TSlot slot{folderFor(key, true), kNone};
    slot.Entry = findIn(folders_[slot.Folder], name);
    // Asked before Put(), which makes the entry present. A name that was taken out counts as new
    // again.
    const bool fresh = At(slot) == nullptr;
    Put(slot, name, value);
    return fresh;
}

TKnownFile& TKnownFiles::operator[](std::string_view path) {
    const auto [key, name] = split(path);
    TSlot slot{folderFor(key, true), kNone};
    slot.Entry = findIn(folders_[slot.Folder], name);
    if (const TKnownFile* k = At(slot)) {
        noteChange(slot.Folder, slot.Entry); // the caller may change it
        return const_cast<TKnownFile&>(*k);
    }
    // The slot is taken from Put() because the old one may still have kNone as its entry.
    slot = Put(slot, name, TKnownFile{});
    return folders_[slot.Folder].entries[slot.Entry].value;
}

bool TKnownFiles::Erase(std::string_view path) {
    const auto [key, name] = split(path);
    const auto it = folderOf_.find(std::string(key));
    if (it == folderOf_.end())
        return false;
    const TSlot slot{it->second, findIn(folders_[it->second], name)};
    if (At(slot) == nullptr)
        return false;
    EraseAt(slot);
    return true;
}

TKnownFiles::TSlot TKnownFiles::Look(const std::string& folder, std::string_view name) {
    if (lookedAt_ == kNone || folder != lookedFolder_) {
        // lookedFolder_ first serves to build the key, "/site/img" becoming "/site/img/", and is
        // then set back to the spelling given, so that the next call with the same folder matches
        // it above.
        lookedFolder_ = folder;
        if (lookedFolder_.empty() || lookedFolder_.back() != platform::PathDelim)
            lookedFolder_.push_back(platform::PathDelim);
        lookedAt_ = folderFor(lookedFolder_, true);
        lookedFolder_ = folder;
        folders_[lookedAt_].cursor = 0; // a listing of it begins
    }
    TFolder& f = folders_[lookedAt_];
    // An unchanged folder lists its names in the order of the last listing.
    if (f.cursor < f.entries.size()) {
        const TEntry& e = f.entries[f.cursor];
        if (e.nameLength == name.size() &&
            std::memcmp(f.names.data() + e.nameAt, name.data(), name.size()) == 0)
            return {lookedAt_, f.cursor++};
    }
    const std::uint32_t e = findIn(f, name);
    // The listing goes on after the name found. With a, b, c, d stored and b now missing, c is
    // found at 2 and the cursor becomes 3, so d matches at once. A miss leaves the cursor where it
    // was.
    if (e != kNone)
        f.cursor = e + 1;
    return {lookedAt_, e};
}

const TKnownFile* TKnownFiles::At(TSlot slot) const {
    if (slot.Folder == kNone || slot.Entry == kNone)
        return nullptr;
    const TEntry& e = folders_[slot.Folder].entries[slot.Entry];
    return (e.flags & kPresent) ? &e.value : nullptr;
}

TKnownFiles::TSlot TKnownFiles::Put(TSlot slot, std::string_view name, const TKnownFile& value) {
    TFolder& f = folders_[slot.Folder];
    const bool added = slot.Entry == kNone;
    if (added) {
        slot.Entry = std::uint32_t(f.entries.size());
        TEntry e;
        e.nameAt = std::uint32_t(f.names.size());
        e.nameLength = std::uint32_t(name.size());
        f.names.append(name);
        f.entries.push_back(e);
        // A new name is stored last, so the cursor now stands at the end; the next known name goes
        // through findIn(), which brings it back.
        f.cursor = slot.Entry + 1;
        if (!f.index.empty()) {
            // Keeps the index at most half full: 32 places serve 15 entries, and the 16th asks for
            // 34, so it is rebuilt with 64. A folder without an index is left for findIn() to deal
            // with.
            if (2 * (f.entries.size() + 1) > f.index.size())
                buildIndex(f);
            else
                indexEntry(f, slot.Entry);
        }
    }
    TEntry& e = f.entries[slot.Entry];
    if (!(e.flags & kPresent)) {
        e.flags |= kPresent;
        ++size_;
        if (!added)
            --f.gone; // taken out before, back now
    }
    e.value = value;
    // Noted even when the new value equals the old one.
    noteChange(slot.Folder, slot.Entry);
    return slot;
}

// Leaves the name, the entry and its index place where they are, so ForgetUnseen() can call this
// while it walks the entries.
void TKnownFiles::EraseAt(TSlot slot) {
    TFolder& f = folders_[slot.Folder];
    TEntry& e = f.entries[slot.Entry];
    if (!(e.flags & kPresent))
        return;
    // Its mark goes with it, so the counts stay those of entries present.
    if (e.seenIn != 0 && e.seenIn == f.seenIn) {
        --f.seen;
        // The total may already count for another pass than this folder does, so it drops only
        // when the mark is of its own pass.
        if (e.seenIn == seenPass_)
            --seenTotal_;
    }
    e.seenIn = 0;
    e.flags &= ~kPresent;
    --size_;
    ++folders_[slot.Folder].gone;
    noteChange(slot.Folder, slot.Entry);
}

// Counts restart at the first mark of a new pass, per folder and for the set, so no sweep is
// needed between passes: a folder with 5 seen in the last pass goes to 0, then 1.
void TKnownFiles::MarkSeen(TSlot slot, std::uint32_t pass) {
    TFolder& f = folders_[slot.Folder];
    TEntry& e = f.entries[slot.Entry];
    if (!(e.flags & kPresent) || e.seenIn == pass)
        return;
    e.seenIn = pass;
    if (f.seenIn != pass) {
        f.seenIn = pass;
        f.seen = 0;
    }
    ++f.seen;
    if (seenPass_ != pass) {
        seenPass_ = pass;
        seenTotal_ = 0;
    }
    ++seenTotal_;
}

// The flag keeps an entry in changed_ once, however often it changes. What is noted is its place,
// so ForEachChange() reports its latest state.
void TKnownFiles::noteChange(std::uint32_t folder, std::uint32_t entry) {
    TEntry& e = folders_[folder].entries[entry];
    if (e.flags & kChanged)
        return;
    e.flags |= kChanged;
    changed_.push_back({folder, entry});
}

void TKnownFiles::ChangesSaved() {
    // The flags go first, while the slots noted still point at their entries; compact() may move
    // them. The swap below also gives the list's memory back.
    for (const TSlot s : changed_)
        folders_[s.Folder].entries[s.Entry].flags &= ~kChanged;
    std::vector<TSlot>().swap(changed_);
    changesKnown_ = true;
    compact();
}

void TKnownFiles::compact() {
    bool folderGone = false;
    for (TFolder& f : folders_) {
        // Rebuilt only when most of it is gone: the cost stays with the removals.
        if (f.gone == 0 || 2 * f.gone < f.entries.size())
            continue;
        std::string names;
        std::vector<TEntry> entries;
        for (const TEntry& e : f.entries) {
            if (!(e.flags & kPresent))
                continue;
            TEntry kept = e;
            // Taken before the append: the length so far is where this name will start.
            kept.nameAt = std::uint32_t(names.size());
            names.append(nameOf(f, e));
            entries.push_back(kept);
        }
        f.names = std::move(names);
        f.entries = std::move(entries);
        f.gone = 0;
        f.cursor = 0;
        // Its numbers are those of the old places; findIn() builds a new one when needed.
        f.index.clear();
        folderGone = folderGone || f.entries.empty();
    }
    // Once a folder has emptied, all without entries go, also those Look() added and nothing was
    // put in. The later ones move up, so folderOf_ is filled again with the new numbers.
    if (folderGone) {
        std::vector<TFolder> kept;
        folderOf_.clear();
        for (TFolder& f : folders_) {
            if (f.entries.empty())
                continue;
            folderOf_.emplace(f.key, std::uint32_t(kept.size()));
            kept.push_back(std::move(f));
        }
        folders_ = std::move(kept);
    }
    lookedAt_ = kNone;
    lastFor_ = kNone;
}

// Equal sizes and every entry here found there with the same value make the sets equal; no check
// the other way is needed.
bool TKnownFiles::operator==(const TKnownFiles& other) const {
    if (size_ != other.size_)
        return false;
    bool same = true;
    std::string path;
    ForEach([&](std::string_view folder, std::string_view name, const TKnownFile& value) {
        if (!same)
            return;
        path.assign(folder).append(name);
        const TKnownFile* there = other.Find(path);
        same = there != nullptr && *there == value;
    });
    return same;
}

// --- Iteration --------------------------------------------------------------

TKnownFiles::const_iterator::const_iterator(const TKnownFiles* set, std::size_t folder,
                                            std::size_t entry)
    : set_(set), folder_(folder), entry_(entry) {
    settle();
}

// Stops at an entry present, or with folder_ at the folder count and entry_ at 0, which is what
// end() holds. So begin() of a set with nothing present equals end().
void TKnownFiles::const_iterator::settle() {
    while (folder_ < set_->folders_.size()) {
        const TFolder& f = set_->folders_[folder_];
        while (entry_ < f.entries.size() && !(f.entries[entry_].flags & kPresent))
            ++entry_;
        if (entry_ < f.entries.size())
            return;
        ++folder_;
        entry_ = 0;
    }
    entry_ = 0;
}

TKnownFiles::const_iterator::value_type TKnownFiles::const_iterator::operator*() const {
    const TFolder& f = set_->folders_[folder_];
    const TEntry& e = f.entries[entry_];
    std::string path = f.key;
    path.append(nameOf(f, e));
    return {std::move(path), e.value};
}

TKnownFiles::const_iterator& TKnownFiles::const_iterator::operator++() {
    ++entry_;
    settle();
    return *this;
}

} // namespace SyncPass

#pragma once
// The files the passes have seen: path, last-write time and size of each,
// grouped by folder. A pass asks about the entries of one folder after
// another, in the order the folder lists them; so each folder is found once,
// and each name is tried first where the previous listing had it: an
// unchanged tree is looked up without hashing a name or building a path.
// The set also notes what changed since it was last written, so that a save
// writes only that (SyncState's journal).
//
// Paths are byte strings compared exactly, as the file system does. A
// folder is the part of a path up to and including its last delimiter
// ("/site/img/" for "/site/img/logo.png"); a path without one has the folder "".
//
// One thread at a time, as the pass state it belongs to.

#include "platform/DateTime.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace SyncPass {

// What a pass last saw of a file.
struct TKnownFile {
    platform::TFileTime LastWrite = 0; // full precision, UTC
    std::int64_t Size = 0;
    bool operator==(const TKnownFile&) const = default;
};

class TKnownFiles {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    // Where an entry lives, or would: valid until clear(), ChangesSaved(),
    // or assigning the set.
    struct TSlot {
        std::uint32_t Folder = kNone;
        std::uint32_t Entry = kNone; // kNone: the name is not in the folder
    };

    TKnownFiles() = default;
    TKnownFiles(std::initializer_list<std::pair<std::string, TKnownFile>> entries);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Forgets every entry; the next save writes the whole set.
    void clear();

    // --- By full path -------------------------------------------------------
    const TKnownFile* Find(std::string_view path) const;
    std::size_t count(std::string_view path) const { return Find(path) ? 1 : 0; }
    const TKnownFile& at(std::string_view path) const; // std::out_of_range when absent
    // Adds or replaces; true when the path was new.
    bool Set(std::string_view path, const TKnownFile& value);
    // The entry, added with no time and size when absent; the reference
    // lasts until the next entry is added to that folder.
    TKnownFile& operator[](std::string_view path);
    bool Erase(std::string_view path);

    // --- The pass's look-ups ------------------------------------------------
    // name in folder, folder as the search names it ("/site/img", the root
    // "/"; a trailing delimiter is allowed). The folder is added when new.
    TSlot Look(const std::string& folder, std::string_view name);
    // The value at slot, nullptr when it holds none.
    const TKnownFile* At(TSlot slot) const;
    // Gives slot the value, adding the name (as Look was given it) when the
    // slot holds none; returns where the entry lives.
    TSlot Put(TSlot slot, std::string_view name, const TKnownFile& value);
    // Takes the entry at slot out (as Erase does).
    void EraseAt(TSlot slot);

    // --- What a pass found --------------------------------------------------
    // Marks the entry at slot as found by pass (a count of the caller's, never
    // 0, which every entry holds when added or loaded). Found twice (a link
    // loop) counts once.
    void MarkSeen(TSlot slot, std::uint32_t pass);
    // Takes out every entry pass did not mark, but those keep(folder, name)
    // holds on to and those in a folder keepFolder(folder) does; returns how
    // many went. A pass that marked every entry costs nothing here, and a
    // folder whose entries were all marked is not looked into.
    template <class KeepFolder, class Keep>
    std::size_t ForgetUnseen(std::uint32_t pass, KeepFolder keepFolder, Keep keep) {
        if (seenPass_ == pass && seenTotal_ >= size_)
            return 0;
        std::size_t gone = 0;
        for (std::uint32_t fi = 0; fi < folders_.size(); ++fi) {
            TFolder& f = folders_[fi];
            const std::size_t present = f.entries.size() - f.gone;
            if (present == 0 || (f.seenIn == pass && f.seen >= present) || keepFolder(f.key))
                continue;
            for (std::uint32_t e = 0; e < f.entries.size(); ++e) {
                const TEntry& entry = f.entries[e];
                if ((entry.flags & kPresent) && entry.seenIn != pass &&
                    !keep(std::string_view(f.key), nameOf(f, entry))) {
                    EraseAt({fi, e});
                    ++gone;
                }
            }
        }
        return gone;
    }

    // --- What changed since the last save ---------------------------------
    // False until a save has written the whole set, and after clear(): the
    // changes are not known, the whole set must be written.
    bool ChangesKnown() const { return changesKnown_; }
    std::size_t ChangeCount() const { return changed_.size(); }
    // fn(folder, name, value): each entry added or changed since the last
    // save, value nullptr for one taken out since.
    template <class Fn> void ForEachChange(Fn fn) const {
        for (const TSlot s : changed_) {
            const TFolder& f = folders_[s.Folder];
            const TEntry& e = f.entries[s.Entry];
            fn(std::string_view(f.key), nameOf(f, e),
               (e.flags & kPresent) ? &e.value : static_cast<const TKnownFile*>(nullptr));
        }
    }
    // The set as it is now has been written: changes are counted afresh
    // from here. Slots taken before are void.
    void ChangesSaved();

    // --- Every entry --------------------------------------------------------
    // fn(folder, name, value) for each entry, folder by folder in the order
    // folders were first seen, each folder's entries in the order seen.
    template <class Fn> void ForEach(Fn fn) const {
        for (const TFolder& f : folders_)
            for (const TEntry& e : f.entries)
                if (e.flags & kPresent)
                    fn(std::string_view(f.key), nameOf(f, e), e.value);
    }
    // The folders, for a walk in an order of the caller's choosing.
    std::size_t FolderCount() const { return folders_.size(); }
    std::string_view FolderKey(std::size_t folder) const { return folders_[folder].key; }
    template <class Fn> void ForEachIn(std::size_t folder, Fn fn) const {
        const TFolder& f = folders_[folder];
        for (const TEntry& e : f.entries)
            if (e.flags & kPresent)
                fn(nameOf(f, e), e.value);
    }

    // Iterates (full path, value) pairs by value, in ForEach's order.
    class const_iterator {
    public:
        using value_type = std::pair<std::string, TKnownFile>;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        value_type operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& o) const {
            return folder_ == o.folder_ && entry_ == o.entry_;
        }

    private:
        friend class TKnownFiles;
        const_iterator(const TKnownFiles* set, std::size_t folder, std::size_t entry);
        void settle(); // on to the next entry present, or the end
        const TKnownFiles* set_ = nullptr;
        std::size_t folder_ = 0, entry_ = 0;
    };
    const_iterator begin() const { return const_iterator(this, 0, 0); }
    const_iterator end() const { return const_iterator(this, folders_.size(), 0); }

    // The same entries, whatever their order and the changes noted.
    bool operator==(const TKnownFiles& other) const;

private:
    static constexpr std::uint32_t kPresent = 1;
    static constexpr std::uint32_t kChanged = 2;
    // Folders up to this many entries are searched without an index.
    static constexpr std::size_t kLinear = 8;

    struct TEntry {
        std::uint32_t nameAt = 0, nameLength = 0; // in the folder's names
        std::uint32_t flags = 0;
        std::uint32_t seenIn =
            0; // the last pass that marked it (in what the value's alignment leaves)
        TKnownFile value;
    };
    struct TFolder {
        std::string key;   // the path up to and including its last "/"
        std::string names; // every name, end to end
        std::vector<TEntry> entries;
        // Open addressing over the names: entry + 1, 0 for a free place;
        // built when a look-up first misses in a folder of more than kLinear.
        mutable std::vector<std::uint32_t> index;
        std::uint32_t cursor = 0; // where the next name of a listing is expected
        std::uint32_t gone = 0;   // entries taken out and not yet dropped
        std::uint32_t seenIn = 0; // the pass seen counts for
        std::uint32_t seen = 0;   // entries present that pass marked
    };

    static std::string_view nameOf(const TFolder& f, const TEntry& e) {
        return std::string_view(f.names).substr(e.nameAt, e.nameLength);
    }
    static std::pair<std::string_view, std::string_view> split(std::string_view path);
    std::uint32_t folderFor(std::string_view key, bool add);
    std::uint32_t findIn(const TFolder& f, std::string_view name) const; // kNone: not there
    static void indexEntry(const TFolder& f, std::uint32_t entry);
    static void buildIndex(const TFolder& f);
    void noteChange(std::uint32_t folder, std::uint32_t entry);
    // Drops entries taken out, where they are many; every slot is void after.
    void compact();

    std::vector<TFolder> folders_;
    std::unordered_map<std::string, std::uint32_t> folderOf_;
    std::size_t size_ = 0;
    std::uint32_t seenPass_ = 0; // the pass seenTotal_ counts for
    std::size_t seenTotal_ = 0;  // entries present it marked
    std::vector<TSlot> changed_;
    bool changesKnown_ = false;
    // The last folder Look was given, as given, and where it lives.
    std::string lookedFolder_;
    std::uint32_t lookedAt_ = kNone;
    std::uint32_t lastFor_ = kNone; // the folder folderFor() found last
    std::string keyBuffer_;
};

} // namespace SyncPass

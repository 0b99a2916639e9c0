#pragma once
// Directory search: FindFirst / FindNext / FindClose and the search record.
//
// Yields directories and regular files; symbolic links are followed (the
// record describes the target, FindData.symlink tells a link apart); FIFOs,
// sockets, devices and dangling links are never yielded, nor are "." and "..".
// Other names beginning with "." are yielded with faHidden. A folder that
// cannot be read yields nothing. Names are native bytes, reported unchanged.

#include "platform/DateTime.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr int faReadOnly = 0x01;
inline constexpr int faHidden = 0x02;
inline constexpr int faSysFile = 0x04;
inline constexpr int faVolumeID = 0x08;
inline constexpr int faDirectory = 0x10;
inline constexpr int faArchive = 0x20;
inline constexpr int faAnyFile = 0x3F;

struct TWin32FindData {
    TFileTime ftCreationTime = 0; // birth time where the file system keeps it, else ctime
    TFileTime ftLastAccessTime = 0;
    TFileTime ftLastWriteTime = 0;
    // Identity of the entry after following links, for loop detection.
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    // The name is a symbolic link: whoever walks a tree decides where it may lead.
    bool symlink = false;
};

struct TSearchRec {
    std::int32_t Time = 0; // last-write time, local, MS-DOS packed
    std::int64_t Size = 0;
    int Attr = 0;
    std::string Name;
    TWin32FindData FindData;

    // Open enumeration; owned by the record between FindFirst and FindClose.
    std::shared_ptr<struct DirHandle> Handle;
};

// Lists folders ahead of a walk, on threads of its own, so that a walk of a
// large tree waits for the system's answers (one status call per entry) on
// several threads at once. The walk says which folders it will list next, in
// the order it will (Expect); FindFirst then takes a folder's listing from
// here when it is ready, waits when it is being read, and lists the folder
// itself when no helper has begun it. What a helper read is what FindFirst
// would have read a moment later: the same entries, the same records.
//
// Helpers read the folders expected last first (a walk going depth first
// expects a folder's subfolders after its siblings, and lists them before),
// never follow anything themselves, hold at most a bounded number of entries
// that were read and not yet taken, and sleep while there is nothing to read.
//
// A large folder (thousands of names) is listed by one thread, but the status
// calls of its entries are shared out in runs among the helpers and whoever
// lists it; the entries still come in the folder's order. The helpers are
// started by the first Expect or the first large folder, on that thread.
class TDirReadAhead {
public:
    explicit TDirReadAhead(unsigned threads);
    ~TDirReadAhead(); // stops the helpers at their next entry and joins them
    TDirReadAhead(const TDirReadAhead&) = delete;
    TDirReadAhead& operator=(const TDirReadAhead&) = delete;

    // The walk's thread. folders (without a trailing delimiter, as FindFirst
    // names them) will be listed next, in this order, before any expected so
    // far that has not been taken yet.
    void Expect(const std::vector<std::string>& folders);

    // Entries whose status a helper asked for on behalf of a large folder,
    // so far. Any thread.
    std::size_t StatedByHelpers() const;

    struct TListing;
    struct TStatRun;

    // Any thread: runs is shared out among the helpers; Finish makes sure a
    // run is done, doing it on the calling thread when no helper has begun it.
    void Share(const std::vector<std::shared_ptr<TStatRun>>& runs);
    void Finish(TStatRun& run);

private:
    friend int FindFirst(const std::string&, int, TSearchRec&, TDirReadAhead*);
    // The listing of folder if a helper has begun it (waiting until it is
    // done), else nullptr: the caller lists it itself.
    std::unique_ptr<TListing> Take(const std::string& folder);
    void Run();
    void StartHelpers(); // with the lock held

    struct Impl;
    std::unique_ptr<Impl> d;
};

// pathMask: a folder, the delimiter, then a wildcard mask for names
// ("/data/*.*"). attr: as on Windows, entries with no special flag are always
// yielded; directories only when faDirectory is asked for, hidden entries only
// with faHidden, and so on. Returns 0 on success and fills rec; non-zero (an
// errno value) when nothing (more) matches or the folder cannot be opened.
// A record is used by one thread at a time. ahead: a read-ahead whose
// listing of the folder is taken when it has one.
int FindFirst(const std::string& pathMask, int attr, TSearchRec& rec,
              TDirReadAhead* ahead = nullptr);
int FindNext(TSearchRec& rec);
void FindClose(TSearchRec& rec);

// Windows-like wildcard match, case-insensitive (ASCII): "*" any run, "?" one
// character, and a mask ending in ".*" also matches a name without a dot.
bool MatchesWildcard(std::string_view name, std::string_view mask);

} // namespace platform

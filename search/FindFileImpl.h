#pragma once
// Inside of TFindFile, shared by the component and its search thread. Not for
// users of the component.

#include "search/Filters.h"
#include "search/FindFile.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace FindFile {

// What the walk asks of whoever drives it: the unthreaded search calls the
// component directly, the search thread hands the events to the UI thread.
class TSearchDriver {
public:
    virtual bool NewFolder(const std::string& folder) = 0; // false: skip it
    virtual void Found(const std::string& folder, platform::TSearchRec& entry) = 0;
    virtual bool Stopped() const = 0;
    // A folder that could not be listed (errno), other than one that has gone.
    virtual void FolderError(const std::string& folder, int error) = 0;
    virtual void LinkOutside(const std::string& path, const std::string& target) = 0;

protected:
    ~TSearchDriver() = default;
};

// Lets a finished thread's end notification find out whether its component
// still exists. UI thread only.
struct TOwnerLink {
    TFindFile* owner = nullptr;
};

struct TFindFile::Impl {
    explicit Impl(TFindFile* self) : self(self) {}

    class DirectDriver; // the unthreaded search's events

    // Walks one target: folder (ending in "/") and its name mask.
    void SearchTarget(const std::string& target, TSearchDriver& driver);
    void SearchFolder(std::string& folder, const std::string& mask, TSearchDriver& driver);
    bool OnCurrentPath(std::uint64_t dev, std::uint64_t ino) const;
    // For a symbolic link: true when it may be followed; reports it otherwise.
    bool LinkAllowed(const std::string& folder, const platform::TSearchRec& entry,
                     TSearchDriver& driver);
    // The exclusion rule on an entry of folder.
    bool Excluded(const std::string& folder, const platform::TSearchRec& entry);
    // StripTrailingDelimiter, computed once per folder rather than per entry.
    const std::string& EventFolder(const std::string& folder);
    void ReleaseWorkingCopies();

    TFindFile* self;

    // Properties behind setters.
    std::string filename = "*.*";
    std::string location;
    std::vector<std::string> includeFiles;
    std::vector<std::string> excludeFiles;
    platform::TThreadPriority threadPriority = platform::tpNormal;

    // Run state.
    std::atomic<bool> busy{false};
    std::atomic<bool> aborted{false};
    platform::TCancelRef cancel; // working copy of CancelToken
    bool destroying = false;
    std::atomic<TSearchThread*> thread{nullptr};
    std::shared_ptr<TOwnerLink> link;
    // Set while the search thread waits for one of its events on the UI
    // thread: Abort() from that handler must not wait for the thread.
    int inThreadEvent = 0;

    // Working copies, taken by Execute().
    std::vector<std::string> targetList;
    std::vector<std::string> excludeList;
    bool subfolders = true;
    TFileAttributes attributes;
    bool exactAttribute = false;
    platform::TDateTime modifiedBefore = 0, modifiedAfter = 0;
    platform::TDateTime createdBefore = 0, createdAfter = 0;
    platform::TDateTime accessedBefore = 0, accessedAfter = 0;
    std::int64_t sizeMin = 0, sizeMax = 0;
    std::optional<TContentMatcher> containing;
    bool followLinksOutside = false;
    std::string treeRoot; // absolute, ending in "/"; "" each target's folder
    TExclusions exclusions;
    unsigned readAheadThreads = 0;
    std::size_t readAheadFrom = 0;
    // Made with the first target when there are helpers; told of folders to
    // read once the walk has listed readAheadFrom of them (readingAhead);
    // gone with the working copies.
    std::unique_ptr<platform::TDirReadAhead> ahead;
    bool readingAhead = false;
    std::size_t foldersListed = 0;

    // The real path of the tree root (or of the target folder being walked),
    // ending in "/".
    std::string rootReal;
    // Where paths below the tree root begin in the folder being walked.
    std::size_t relativeFrom = 0;
    // (dev, ino) of each link reported in this search, so it is reported once.
    std::set<std::pair<std::uint64_t, std::uint64_t>> reportedLinks;

    // Reused buffers: the walk builds no path per entry.
    std::string folderBuffer;
    std::string pathBuffer;
    std::string eventFolderKey, eventFolder;
    // (dev, ino) of each folder from the target down to the current one.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> currentPath;
    // Subfolders still to search, of every folder on the current path; their
    // names are kept end to end in one string.
    struct TPendingFolder {
        std::size_t nameOffset, nameLength;
        std::uint64_t dev, ino;
    };
    std::vector<TPendingFolder> pending;
    std::string pendingNames;
    // Per folder on the current path: where its path ends in the walked
    // folder, and its noted subfolders not yet entered (pending[next, end)).
    // A read-ahead started deep in the walk is given all of those, so that
    // wide folders of leaves are read ahead too.
    struct TLevel {
        std::size_t base, next, end;
    };
    std::vector<TLevel> levels;
    // Starts the read-ahead once enough folders were listed, with every
    // folder the walk has still to enter, in the order it will.
    void StartReadAhead(const std::string& folder);
};

} // namespace FindFile

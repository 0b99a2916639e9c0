#pragma once
// TFindFile: searches folder trees with a file mask and filters, reporting each
// accepted entry through OnFound, on the caller's thread or a thread of its own.

#include "platform/CancelToken.h"
#include "platform/DateTime.h"
#include "platform/DirSearch.h"
#include "platform/Thread.h"
#include "search/Exclusions.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace FindFile {

class EFindFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum TFileAttribute { ffArchive, ffReadonly, ffHidden, ffSystem, ffDirectory };

// A set of TFileAttribute, one bit per member.
class TFileAttributes {
public:
    constexpr TFileAttributes() = default;
    constexpr TFileAttributes(std::initializer_list<TFileAttribute> members) {
        for (auto m : members)
            bits_ |= bit(m);
    }
    constexpr bool contains(TFileAttribute m) const { return (bits_ & bit(m)) != 0; }
    constexpr void insert(TFileAttribute m) { bits_ |= bit(m); }
    constexpr void erase(TFileAttribute m) { bits_ &= static_cast<unsigned>(~bit(m)); }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr bool intersects(TFileAttributes o) const { return (bits_ & o.bits_) != 0; }
    constexpr bool operator==(const TFileAttributes&) const = default;
    constexpr unsigned bits() const { return bits_; }

private:
    static constexpr unsigned bit(TFileAttribute m) { return 1u << static_cast<unsigned>(m); }
    unsigned bits_ = 0;
};

class TFindFile;
class TSearchThread;

using TFoundEvent = std::function<void(TFindFile* Sender, const std::string& Folder,
                                       platform::TSearchRec& FileInfo)>;
// Folder: as for OnFound; Error: the errno of the failed listing.
using TFolderErrorEvent =
    std::function<void(TFindFile* Sender, const std::string& Folder, int Error)>;
using TNewFolderEvent =
    std::function<void(TFindFile* Sender, const std::string& Folder, bool& IgnoreFolder)>;
using TNotifyEvent = std::function<void(TFindFile* Sender)>;
// Path: the link as found under the searched folder; Target: the real path it
// leads to.
using TLinkOutsideEvent =
    std::function<void(TFindFile* Sender, const std::string& Path, const std::string& Target)>;

class TFindFile {
public:
    TFindFile();
    virtual ~TFindFile();
    TFindFile(const TFindFile&) = delete;
    TFindFile& operator=(const TFindFile&) = delete;

    // Properties. Setters that refuse a value raise EFindFileError and keep
    // the old value. Not to be changed from another thread during Execute().
    const std::string& Filename() const;
    void SetFilename(const std::string& value);
    const std::string& Location() const;
    void SetLocation(const std::string& value);
    const std::vector<std::string>& IncludeFiles() const;
    void SetIncludeFiles(const std::vector<std::string>* value); // nullptr empties
    const std::vector<std::string>& ExcludeFiles() const;
    void SetExcludeFiles(const std::vector<std::string>* value);

    bool Subfolders = true;
    TFileAttributes Attributes{ffArchive, ffReadonly, ffHidden, ffSystem};
    bool ExactAttribute = false;
    platform::TDateTime ModifiedBefore = 0, ModifiedAfter = 0;
    platform::TDateTime CreatedBefore = 0, CreatedAfter = 0;
    platform::TDateTime AccessedBefore = 0, AccessedAfter = 0;
    std::int64_t SizeMin = 0, SizeMax = 0;
    std::string Containing;
    bool IgnoreCase = true;
    bool Threaded = false;
    // Checked at every entry besides Abort(); a cancel made before Execute()
    // ends that search at once (Execute() clears only Abort()).
    platform::TCancelRef CancelToken;
    // Symbolic links are followed only while their target's real path stays
    // inside the searched folder (each target folder of Location, itself
    // real-pathed); one that leads outside is neither yielded nor entered,
    // and is reported once per search through OnLinkOutside. True follows
    // them all (link loops are still not entered twice).
    bool FollowLinksOutside = false;
    // The top of the tree the targets lie in ("" each target's own folder).
    // A link leads outside when its target leaves TreeRoot, so a search of
    // one folder deep in the tree judges links as a search of the whole tree
    // does; Exclusions see paths below it. A target below a folder that
    // Exclusions leave out is not searched.
    std::string TreeRoot;
    // What the walk leaves out before any other filter: such a folder is
    // neither reported nor entered. By default names beginning with ".".
    TExclusions Exclusions;
    // Folders are listed ahead of the walk on this many threads of their own
    // (0: none), once the walk has listed ReadAheadFrom folders itself: a
    // small tree is walked on the calling thread alone. The entries and their
    // order are the same either way.
    unsigned ReadAheadThreads = 0;
    std::size_t ReadAheadFrom = 16;

    platform::TThreadPriority ThreadPriority() const;
    void SetThreadPriority(platform::TThreadPriority value); // applied at once to a running thread

    TFoundEvent OnFound;
    TNewFolderEvent OnNewFolder;
    // A folder that exists but cannot be listed (no permission, a path over
    // the system's length limit): its entries and subfolders are not searched.
    TFolderErrorEvent OnFolderError;
    TNotifyEvent OnComplete;
    // Raised like OnFound: on the calling thread, or on the UI thread when Threaded.
    TLinkOutsideEvent OnLinkOutside;

    // Run state. Thread-safe.
    bool Busy() const;
    bool Aborted() const;

    // Starts a search; unthreaded it returns after OnComplete has run, on
    // the calling thread (the pass thread); threaded it returns once the
    // search thread is started and the events come on the UI thread. Does
    // nothing while Busy. Thread-safe against a second call.
    void Execute();
    // Unthreaded: thread-safe, returns at once; the search stops at its next
    // entry. Threaded: UI thread; waits, processing events, until Busy is
    // false (from one of the search's own handlers it only asks, since the
    // thread is waiting for that handler).
    void Abort();

protected:
    // Called on the thread that raises the events. folder ends with "/"; the
    // events get it without, except for the root.
    virtual void DoFound(const std::string& folder, platform::TSearchRec& entry);
    virtual bool DoNewFolder(const std::string& folder); // false: skip the folder
    virtual void DoFolderError(const std::string& folder, int error);
    virtual void DoComplete();
    virtual void DoLinkOutside(const std::string& path, const std::string& target);
    virtual void RunThreaded();
    virtual void RunSearch();

    // The filter chain on the working copies. Pass thread (or search thread).
    // May raise when the content test cannot open the file.
    bool IsAcceptable(const std::string& folder, const platform::TSearchRec& entry);
    // The content test with the working copies of Containing and IgnoreCase
    // (true when there is no text). Raises when the file cannot be opened.
    bool FileContains(const std::string& path);
    // End notification of the search thread. UI thread.
    void ThreadTerminated();
    // The running search thread, or nullptr. UI thread.
    TSearchThread* SearchThread() const;

private:
    friend class TSearchThread;
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Removes one trailing "/": "/data/" -> "/data"; the root "/" stays "/".
std::string StripTrailingDelimiter(const std::string& path);

} // namespace FindFile
